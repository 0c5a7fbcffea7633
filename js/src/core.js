// The package's API over the WebAssembly engine. tools/assemble.mjs wraps this body into the ES
// module and the CommonJS module of dist/: each wrapper defines defaultWasm() and workerScript()
// (where the .wasm and the worker script lie beside it) and exports the names listed at the end.
//
// Every call copies its inputs into the module's memory once, runs one engine entry point and
// copies the result out; the module's heap keeps the memory it grew to for the next call.

const version = '@SEAM_VERSION@';
const MAX_INPUT = 2147483647; // bytes of one input: the engine's sizes are signed 32-bit
const PAGE = 65536;
const MAX_PAGES = 65536; // 4 GiB, all that a 32-bit module addresses

// The engine's failure codes (seam.h's SEAM_ERROR_ values), by name for error.code.
const CODE_NAMES = [
  'OK', 'NO_MEMORY', 'SINK', 'BAD_ARGUMENT', 'MALFORMED_PATCH', 'NO_HUNK', 'SEVERAL_FILES',
  'WRONG_SOURCE', 'MALFORMED_DELTA', 'DAMAGED_DELTA', 'UNCHECKED_DELTA',
];

const PATCH_NORMAL = 0x2d; // '-'
const PATCH_REVERSE = 0x2b; // '+'
const PATCH_IGNORE_BLANKS = 0x100;
const CALL_CHECKED_DELTA = 1;
const CALL_CHECKED_ONLY = 2;
const CALL_COMPRESSED_DELTA = 4;
const DIFF_MINIMAL = 1; // seam.h's SEAM_DIFF_ flags
const DIFF_READABLE = 2;
const DIFF_SHOW_FUNCTION = 4;

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

/** The engine refused its input. `code` names the reason, `detail` refines it. */
class SeamError extends Error {
  constructor(message, fields = {}) {
    super(message);
    this.name = new.target.name;
    this.code = fields.code ?? 'BAD_ARGUMENT';
    this.detail = fields.detail ?? 0;
  }
}

/** The patch does not read as a unified diff; `line` is the patch line (1-based) when known. */
class MalformedPatchError extends SeamError {
  constructor(message, fields = {}) {
    super(message, fields);
    this.line = fields.line || null;
  }
}

/** A patch that is not empty holds no unified hunk (line is null). */
class NoHunkError extends MalformedPatchError {}

/** A patch for more than one file; line is where the second file's part begins. */
class SeveralFilesError extends MalformedPatchError {}

/** A binary delta could not be applied: the base of the two below, and itself for a checked
 * delta that fails its check or a delta refused for not being checked. */
class DeltaError extends SeamError {}

/** The delta was made for another source: the size and checksum it states, and this source's. */
class SourceMismatchError extends DeltaError {
  constructor(message, fields = {}) {
    super(message, fields);
    this.expectedSize = fields.expectedSize ?? 0;
    this.actualSize = fields.actualSize ?? 0;
    this.expectedChecksum = fields.expectedChecksum ?? 0;
    this.actualChecksum = fields.actualChecksum ?? 0;
  }
}

/** The delta is cut short, holds an unknown operation or a copy from outside the source;
 * `position` is the delta byte (0-based). */
class MalformedDeltaError extends DeltaError {
  constructor(message, fields = {}) {
    super(message, fields);
    this.position = fields.position ?? null;
  }
}

/** Memory ran out: the module's memory could not grow as far as the call needed. */
class OutOfMemoryError extends Error {
  constructor(message = 'seam: memory ran out') {
    super(message);
    this.name = 'OutOfMemoryError';
  }
}

const ERROR_CLASSES = {
  SeamError, MalformedPatchError, NoHunkError, SeveralFilesError, DeltaError, SourceMismatchError,
  MalformedDeltaError, OutOfMemoryError, RangeError, TypeError, Error,
};

// The error of a failed engine call, from the failure record the module keeps.
function engineError(exports, heap) {
  const number = exports.seam_js_error_code();
  const code = CODE_NAMES[number] ?? 'UNKNOWN';
  const message = 'seam: ' + readText(heap(), exports.seam_js_error_text() >>> 0);
  const fields = { code, detail: exports.seam_js_error_detail() };
  const position = exports.seam_js_error_number(0);
  switch (code) {
    case 'NO_MEMORY':
    case 'SINK': // the module's sinks fail only when their buffer cannot grow
      return new OutOfMemoryError(message);
    case 'MALFORMED_PATCH':
      return new MalformedPatchError(message, { ...fields, line: position });
    case 'NO_HUNK':
      return new NoHunkError(message, fields);
    case 'SEVERAL_FILES':
      return new SeveralFilesError(message, { ...fields, line: position });
    case 'WRONG_SOURCE':
      return new SourceMismatchError(message, {
        ...fields,
        expectedSize: exports.seam_js_error_number(1),
        actualSize: exports.seam_js_error_number(2),
        expectedChecksum: exports.seam_js_error_number(3),
        actualChecksum: exports.seam_js_error_number(4),
      });
    case 'MALFORMED_DELTA':
      return new MalformedDeltaError(message, { ...fields, position });
    case 'DAMAGED_DELTA':
    case 'UNCHECKED_DELTA':
      return new DeltaError(message, fields);
    default:
      return new SeamError(message, fields);
  }
}

function readText(bytes, pointer) {
  let end = pointer;
  while (bytes[end] !== 0) end++;
  return new TextDecoder().decode(bytes.subarray(pointer, end));
}

// ---------------------------------------------------------------------------------------------
// Strings: UTF-8 both ways, strictly
// ---------------------------------------------------------------------------------------------

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function checkWellFormed(string, name) {
  const wellFormed =
    typeof string.isWellFormed === 'function' ? string.isWellFormed() : !LONE_SURROGATE.test(string);
  if (!wellFormed) {
    throw new TypeError(`seam: ${name} holds a lone surrogate and has no UTF-8 form`);
  }
}

// The bytes of string in UTF-8 (the string is well formed).
function utf8Length(string) {
  let length = string.length;
  for (let i = 0; i < string.length; i++) {
    const unit = string.charCodeAt(i);
    if (unit >= 0x80) length += unit >= 0x800 && (unit < 0xd800 || unit > 0xdfff) ? 2 : 1;
  }
  return length; // a surrogate pair: 2 units, 4 bytes
}

/** The text of a result: its bytes decoded as UTF-8. Throws a TypeError when they are not
 * valid UTF-8 (the bytes themselves are always the result). */
function text(bytes) {
  const view = asBytes(bytes, 'bytes');
  if (view === null) throw new TypeError('seam: text() takes a Uint8Array, ArrayBuffer or Buffer');
  try {
    return strictDecoder.decode(view);
  } catch {
    throw new TypeError('seam: the bytes are not valid UTF-8; use them as bytes');
  }
}

// ---------------------------------------------------------------------------------------------
// The engine instance
// ---------------------------------------------------------------------------------------------

let engine = null; // { exports, memory }
let starting = null; // the pending init()

function wasiStubs() {
  const BADF = 8;
  return {
    fd_close: () => BADF,
    fd_seek: () => BADF,
    fd_write: () => BADF,
  };
}

function isNode() {
  return typeof process === 'object' && process !== null && !!process.versions?.node;
}

async function compileFrom(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (typeof source === 'string' || source instanceof URL) {
    const url = source instanceof URL ? source : new URL(source, globalThis.location?.href);
    if (url.protocol === 'file:' && isNode()) {
      const { readFile } = await import('node:fs/promises');
      return WebAssembly.compile(await readFile(url));
    }
    source = fetch(url);
  }
  if (typeof Response === 'function' && (source instanceof Response || source instanceof Promise)) {
    const response = await source;
    if (!response.ok) throw new Error(`seam: the module could not be fetched (${response.status})`);
    if (typeof WebAssembly.compileStreaming === 'function') {
      try {
        return await WebAssembly.compileStreaming(response.clone());
      } catch {
        // served with another type than application/wasm: compiled from its bytes below
      }
    }
    return WebAssembly.compile(await response.arrayBuffer());
  }
  return WebAssembly.compile(source);
}

function newMemory(maximumBytes) {
  let maximum = MAX_PAGES;
  if (maximumBytes !== undefined) {
    if (typeof maximumBytes !== 'number' || !(maximumBytes > 0)) {
      throw new TypeError('seam: maximumMemory is a number of bytes');
    }
    maximum = Math.min(MAX_PAGES, Math.max(64, Math.ceil(maximumBytes / PAGE)));
  }
  for (;;) {
    try {
      return new WebAssembly.Memory({ initial: 32, maximum });
    } catch (error) {
      if (maximum <= 16384) throw error;
      maximum >>= 1; // a platform that reserves less address space
    }
  }
}

/**
 * Compiles and starts the engine once; calls made after it resolves run at once. options.wasm
 * gives the module (a URL, a Response, its bytes or a compiled WebAssembly.Module) when it is
 * not beside this file; options.maximumMemory caps the module's memory, in bytes (4 GiB by
 * default). A second call while the engine runs does nothing.
 */
function init(options = {}) {
  if (engine !== null) return Promise.resolve();
  if (starting === null) {
    starting = start(options).finally(() => {
      starting = null;
    });
  }
  return starting;
}

async function start(options) {
  const module = await compileFrom(options.wasm ?? defaultWasm());
  const memory = newMemory(options.maximumMemory);
  const instance = await WebAssembly.instantiate(module, {
    env: { memory },
    wasi_snapshot_preview1: wasiStubs(),
  });
  const exports = instance.exports;
  exports._initialize();
  exports.seam_js_start();
  const built = readText(new Uint8Array(memory.buffer), exports.seam_js_version() >>> 0);
  if (built !== version) {
    throw new Error(`seam: the module is version ${built}, this package ${version}`);
  }
  engine = { exports, memory };
}

/** Drops the engine and its memory; init() starts a fresh one. */
function dispose() {
  engine = null;
}

function running() {
  if (engine === null) throw new Error('seam: call and await init() first');
  return engine;
}

// ---------------------------------------------------------------------------------------------
// One call
// ---------------------------------------------------------------------------------------------

// A Uint8Array over value's bytes, or null when value holds no bytes.
function asBytes(value, name) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (typeof SharedArrayBuffer === 'function' && value instanceof SharedArrayBuffer) {
    return new Uint8Array(value);
  }
  return null;
}

function tooLong(name, size) {
  return new RangeError(
    `seam: ${name} is ${size} bytes long; seam takes inputs of at most ${MAX_INPUT} bytes`);
}

// A string is encoded straight into the module's memory. Its UTF-8 form has at least as many
// bytes as the string has UTF-16 units (exactly as many for ASCII text, which thus takes one
// pass); when the room runs out, it grows by three bytes for each unit still to encode.
function copyStringIn(run, value, name) {
  const { exports, memory } = run;
  let capacity = value.length;
  let pointer = exports.seam_js_allocate(capacity) >>> 0;
  if (pointer === 0) throw new OutOfMemoryError();
  let { read, written: size } = encoder.encodeInto(value, new Uint8Array(memory.buffer, pointer, capacity));
  while (read < value.length) {
    const rest = value.slice(read);
    capacity = size + rest.length * 3;
    if (capacity > MAX_INPUT) {
      const total = size + utf8Length(rest);
      if (total > MAX_INPUT) {
        exports.seam_js_release(pointer);
        throw tooLong(name, total);
      }
      capacity = total;
    }
    const grown = exports.seam_js_reallocate(pointer, capacity) >>> 0;
    if (grown === 0) {
      exports.seam_js_release(pointer);
      throw new OutOfMemoryError();
    }
    pointer = grown;
    const step = encoder.encodeInto(rest, new Uint8Array(memory.buffer, pointer + size, capacity - size));
    read += step.read;
    size += step.written;
  }
  return [pointer, size];
}

// Copies one input into the module's memory: [pointer, size]. The caller releases the pointer.
function copyIn(run, value, name) {
  const { exports, memory } = run;
  if (typeof value === 'string') {
    checkWellFormed(value, name);
    return copyStringIn(run, value, name);
  }
  const bytes = asBytes(value, name);
  if (bytes === null) {
    throw new TypeError(`seam: ${name} must be a string, a Uint8Array, an ArrayBuffer or a Buffer`);
  }
  if (bytes.length > MAX_INPUT) throw tooLong(name, bytes.length);
  const pointer = exports.seam_js_allocate(bytes.length) >>> 0;
  if (pointer === 0) throw new OutOfMemoryError();
  new Uint8Array(memory.buffer, pointer, bytes.length).set(bytes);
  return [pointer, bytes.length];
}

function copyOut(run, which) {
  const { exports, memory } = run;
  const size = exports.seam_js_output_size(which);
  if (size === 0) return new Uint8Array(0);
  const pointer = exports.seam_js_output_data(which) >>> 0;
  return new Uint8Array(memory.buffer, pointer, size).slice();
}

// Runs entry(firstPointer, firstSize, secondPointer, secondSize, ...extra) and hands the engine
// back to finish(run) for the results; the inputs and outputs go back to the heap either way.
function call(names, first, second, entry, extra, finish) {
  const run = running();
  const { exports } = run;
  const pointers = [];
  try {
    const [a, aSize] = copyIn(run, first, names[0]);
    pointers.push(a);
    const [b, bSize] = copyIn(run, second, names[1]);
    pointers.push(b);
    if (exports[entry](a, aSize, b, bSize, ...extra) < 0) {
      throw engineError(exports, () => new Uint8Array(run.memory.buffer));
    }
    return finish(run);
  } finally {
    exports.seam_js_output_release();
    for (const pointer of pointers) exports.seam_js_release(pointer);
  }
}

function options(value, name) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object') throw new TypeError(`seam: the options of ${name}() are an object`);
  return value;
}

function int32Option(value, fallback, name) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value)) throw new TypeError(`seam: ${name} is an integer`);
  if (value < -2147483648 || value > 2147483647) {
    throw new RangeError(`seam: ${name} is out of the 32-bit range`);
  }
  return value;
}

// A switch: true or false (absent: false). Anything else is refused rather than taken for its
// truth, so that the string 'false' does not turn a switch on.
function booleanOption(value, name) {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw new TypeError(`seam: ${name} is true or false`);
  return value;
}

// ---------------------------------------------------------------------------------------------
// The entry points
// ---------------------------------------------------------------------------------------------

/** The unified diff of a against b: the bytes of `seam --diff -C context a b`, with
 * `--minimal`, `--readable` and `--show-function` as minimal, readable and showFunction say. */
function diff(a, b, opts) {
  const o = options(opts, 'diff');
  const context = int32Option(o.context, 3, 'context');
  const minimal = booleanOption(o.minimal, 'minimal');
  const readable = booleanOption(o.readable, 'readable');
  if (minimal && readable) {
    throw new TypeError('seam: minimal and readable are two ways to compare: give one');
  }
  const flags = (minimal ? DIFF_MINIMAL : 0) | (readable ? DIFF_READABLE : 0) |
    (booleanOption(o.showFunction, 'showFunction') ? DIFF_SHOW_FUNCTION : 0);
  return call(['a', 'b'], a, b, 'seam_js_diff', [context, flags], (run) => copyOut(run, 0));
}

/** Applies the unified diff patch to original: the patched text, the rejected hunks (the text
 * `seam --patch` writes to standard error) and the counts of hunks. */
function patch(original, patchText, opts) {
  const o = options(opts, 'patch');
  const mode = (booleanOption(o.reverse, 'reverse') ? PATCH_REVERSE : PATCH_NORMAL) |
    (booleanOption(o.ignoreBlanks, 'ignoreBlanks') ? PATCH_IGNORE_BLANKS : 0);
  return call(['original', 'patch'], original, patchText, 'seam_js_patch', [mode], (run) => {
    const count = run.exports.seam_js_count;
    return {
      patched: copyOut(run, 0),
      rejects: copyOut(run, 1),
      applied: count(0),
      inexact: count(1),
      rejected: count(2),
      alreadyApplied: count(3),
    };
  });
}

// The compressed form's levels in this engine: 1 to COMPRESS_LEVEL_TOP, a subset of the
// command's 1 to 9 (the .wasm carries zstd's strategies up to those of level 5 only, to stay
// small: tools/build-wasm leaves the others out, and its SEAM_COMPRESS_LEVELS_OFFERED is this
// number). Absent or 0, the level is the default, 5.
const COMPRESS_LEVEL_TOP = 5;
const COMPRESS_LEVEL_COMMAND_TOP = 9;

// The delta form that bdiff's and rabdiff's options ask for: the engine's call flags and the
// compressed form's level (0: its default).
function deltaSettings(o) {
  const compress = booleanOption(o.compress, 'compress');
  let level = 0;
  if (o.level !== undefined) {
    level = int32Option(o.level, 0, 'level');
    if (!compress) throw new TypeError('seam: level is the compressed form\'s: give it with compress: true');
    if (level < 0 || level > COMPRESS_LEVEL_TOP) {
      const why = level > COMPRESS_LEVEL_TOP && level <= COMPRESS_LEVEL_COMMAND_TOP ?
        `; levels ${COMPRESS_LEVEL_TOP + 1} to ${COMPRESS_LEVEL_COMMAND_TOP} are the command's alone` : '';
      throw new RangeError(`seam: level is 1 to ${COMPRESS_LEVEL_TOP} in this engine, or 0 for the default${why}`);
    }
  }
  const flags = (booleanOption(o.checked, 'checked') ? CALL_CHECKED_DELTA : 0) |
    (compress ? CALL_COMPRESSED_DELTA : 0);
  return [flags, level];
}

/** A binary delta from source to target by fixed-size source blocks: `seam --bdiff -B size`,
 * with `--checked`, `--compress` and `--level` as checked, compress and level say. */
function bdiff(source, target, opts) {
  const o = options(opts, 'bdiff');
  const blockSize = int32Option(o.blockSize, 16, 'blockSize');
  const settings = deltaSettings(o);
  return call(['source', 'target'], source, target, 'seam_js_bdiff', [blockSize, ...settings],
    (run) => copyOut(run, 0));
}

/** A binary delta from source to target through a rolling fingerprint: `seam --rabdiff`, with
 * `--checked`, `--compress` and `--level` as checked, compress and level say. */
function rabdiff(source, target, opts) {
  const settings = deltaSettings(options(opts, 'rabdiff'));
  return call(['source', 'target'], source, target, 'seam_js_rabdiff', settings,
    (run) => copyOut(run, 0));
}

/** The target that delta makes of source: `seam --bpatch`. */
function bpatch(source, delta, opts) {
  const flags = booleanOption(options(opts, 'bpatch').checkedOnly, 'checkedOnly') ? CALL_CHECKED_ONLY : 0;
  return call(['source', 'delta'], source, delta, 'seam_js_bpatch', [flags],
    (run) => copyOut(run, 0));
}

// ---------------------------------------------------------------------------------------------
// A worker that runs the calls off the page's thread
// ---------------------------------------------------------------------------------------------

const WORKER_OPERATIONS = ['diff', 'patch', 'bdiff', 'rabdiff', 'bpatch'];

// An error as it crosses to the worker's owner, and as it is made again there.
function errorRecord(error) {
  const record = { name: error?.name ?? 'Error', message: String(error?.message ?? error) };
  for (const key of ['code', 'detail', 'line', 'position', 'expectedSize', 'actualSize',
    'expectedChecksum', 'actualChecksum']) {
    if (error && key in error) record[key] = error[key];
  }
  return record;
}

function errorFromRecord(record) {
  const Class = ERROR_CLASSES[record.name] ?? Error;
  const error = Class.prototype instanceof SeamError || Class === SeamError
    ? new Class(record.message, record)
    : new Class(record.message);
  if (Class === Error && record.name !== 'Error') error.name = record.name;
  if (!(error instanceof SeamError) && record.code !== undefined) error.code = record.code; // ENOENT, say
  return error;
}

// The Node options a worker thread takes from its parent: all but --input-type, which a parent
// that runs a string has (node --input-type=module -e ...) and which stops a worker that runs
// its script from a file.
function workerOptions(parentOptions) {
  const kept = [];
  for (let i = 0; i < parentOptions.length; i++) {
    if (parentOptions[i] === '--input-type') i++;
    else if (!parentOptions[i].startsWith('--input-type=')) kept.push(parentOptions[i]);
  }
  return kept;
}

/**
 * The same five calls in a worker of their own (a module Web Worker in a page, a worker thread
 * in Node), each returning a promise, so that long diffs do not hold up the calling thread.
 * options go to the worker's init(). Inputs are copied to the worker; results are moved back.
 */
class SeamWorker {
  static async open(opts = {}) {
    const url = opts.workerUrl ?? workerScript();
    let worker;
    if (typeof Worker === 'function') {
      worker = new Worker(url, { type: 'module' });
    } else {
      const threads = await import('node:worker_threads');
      worker = new threads.Worker(url, { execArgv: workerOptions(process.execArgv) });
    }
    const seamWorker = new SeamWorker(worker);
    const init = { maximumMemory: opts.maximumMemory };
    if (opts.wasm !== undefined) init.wasm = opts.wasm instanceof URL ? opts.wasm.href : opts.wasm;
    try {
      await seamWorker.request('init', [init]);
    } catch (error) {
      // a module that could not be fetched, compiled or started: the worker goes with it, or
      // it would keep its owner (a Node process) alive for nothing
      await seamWorker.terminate();
      throw error;
    }
    return seamWorker;
  }

  constructor(worker) {
    this.worker = worker;
    this.pending = new Map(); // id: the { resolve, reject } of a call not yet answered
    this.next = 1;
    this.stopped = null; // why calls are refused: the Error of the worker's end
    const receive = (message) => {
      const handlers = this.pending.get(message.id);
      if (handlers === undefined) return;
      this.pending.delete(message.id);
      if (message.error) handlers.reject(errorFromRecord(message.error));
      else handlers.resolve(message.result);
    };
    const fail = (event) => {
      const error = event instanceof Error ? event : new Error(`seam: the worker failed: ${event?.message ?? event}`);
      this.rejectAll(error);
    };
    if (typeof worker.on === 'function') {
      worker.on('message', receive);
      worker.on('error', fail);
      worker.on('exit', (code) => this.stop(new Error(`seam: the worker stopped (exit code ${code})`)));
    } else {
      worker.onmessage = (event) => receive(event.data);
      worker.onerror = (event) => {
        event.preventDefault?.();
        fail(event);
      };
    }
  }

  // Rejects every call in flight with error.
  rejectAll(error) {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const handlers of calls) handlers.reject(error);
  }

  // From now on every call is refused with error, those in flight first.
  stop(error) {
    this.stopped ??= error;
    this.rejectAll(this.stopped);
  }

  request(operation, args) {
    if (this.stopped !== null) return Promise.reject(this.stopped);
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        // Bytes are copied here and the copies moved to the worker: one copy, where a message
        // that holds them would be copied twice on its way (a sixth of a 135 MB pair's call).
        const moved = [];
        const sent = args.map((arg) => {
          const bytes = typeof arg === 'string' ? null : asBytes(arg);
          if (bytes === null) return arg;
          const copy = bytes.slice();
          moved.push(copy.buffer);
          return copy;
        });
        this.worker.postMessage({ id, operation, args: sent }, moved);
      } catch (error) {
        // an argument that cannot be copied to the worker (a function, say): nothing was sent
        this.pending.delete(id);
        reject(error);
      }
    });
  }

  diff(a, b, opts) { return this.request('diff', [a, b, opts]); }
  patch(original, patchText, opts) { return this.request('patch', [original, patchText, opts]); }
  bdiff(source, target, opts) { return this.request('bdiff', [source, target, opts]); }
  rabdiff(source, target, opts) { return this.request('rabdiff', [source, target, opts]); }
  bpatch(source, delta, opts) { return this.request('bpatch', [source, delta, opts]); }

  /** Stops the worker; its pending calls are rejected, and so is every later call. */
  terminate() {
    this.stop(new Error('seam: the worker was terminated'));
    return this.worker.terminate();
  }
}

// The worker's side: answers the requests of a SeamWorker on port (the worker's global scope or
// Node's parentPort).
function serveWorker(port) {
  const api = { init, diff, patch, bdiff, rabdiff, bpatch };
  const answer = async (message) => {
    const { id, operation, args } = message;
    try {
      if (operation !== 'init' && !WORKER_OPERATIONS.includes(operation)) {
        throw new TypeError(`seam: no operation ${operation}`);
      }
      const result = await api[operation](...args);
      const moved = [];
      if (result instanceof Uint8Array) moved.push(result.buffer);
      else if (result && result.patched) moved.push(result.patched.buffer, result.rejects.buffer);
      port.postMessage({ id, result }, moved);
    } catch (error) {
      port.postMessage({ id, error: errorRecord(error) });
    }
  };
  if (typeof port.on === 'function') port.on('message', answer);
  else port.onmessage = (event) => answer(event.data);
}

// The module's functions return addresses as signed 32-bit numbers: those from 2 GiB on come
// out negative, and >>> 0 above reads them back unsigned.

// Test hooks, not part of the API: refuse an allocation after granting n more (n < 0: none),
// the blocks the engine holds, the bytes of the module's memory, and a block of the module's
// heap held (and given back) by the tests, so that later blocks lie above it.
function _refuseAllocation(granted) {
  running().exports.seam_js_refuse_allocation(granted);
}
function _blocksInUse() {
  return running().exports.seam_js_blocks_in_use();
}
function _memoryBytes() {
  return running().memory.buffer.byteLength;
}
function _holdMemory(size) {
  return running().exports.seam_js_allocate(size) >>> 0;
}
function _releaseMemory(pointer) {
  running().exports.seam_js_release(pointer);
}

// @EXPORTS@ version init dispose diff patch bdiff rabdiff bpatch text SeamWorker serveWorker SeamError MalformedPatchError NoHunkError SeveralFilesError DeltaError SourceMismatchError MalformedDeltaError OutOfMemoryError _refuseAllocation _blocksInUse _memoryBytes _holdMemory _releaseMemory
