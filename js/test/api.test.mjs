// The API itself: every input form, strings both ways, every error class, the round trips,
// memory that stays steady over repeated calls, allocation failures, the entry points.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import * as seam from '../dist/seam.mjs';
import { top, file, makeText, editText, makeRepetitiveBinary, editBinary, bytes } from './support.mjs';
import { wasmFigures } from '../tools/wasm-size.mjs';

const a = makeText(21, 300);
const b = editText(a, 22, 0.1);
const blob = makeRepetitiveBinary(23, 40000);
const blob2 = editBinary(blob, 24);

before(() => seam.init());

test('the README example gives its exact bytes', () => {
  const d = seam.diff('one\ntwo\nthree\n', 'one\n2\nthree\n');
  assert.equal(seam.text(d), '@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n');
  const r = seam.patch('one\ntwo\nthree\n', d);
  assert.deepEqual({ ...r, patched: seam.text(r.patched), rejects: seam.text(r.rejects) }, {
    patched: 'one\n2\nthree\n', rejects: '', applied: 1, inexact: 0, rejected: 0, alreadyApplied: 0,
  });
  // the delta of seam.h's worked example: "abc" into "abcabc"
  const delta = Uint8Array.of(0x26, 1, 0x4a, 2, 3, 0, 0, 0, 1, 6, 0x61, 0x62, 0x63, 0x61, 0x62, 0x63);
  assert.equal(seam.text(seam.bpatch('abc', delta)), 'abcabc');
});

test('a round trip for each command', () => {
  assert.deepEqual(seam.text(seam.patch(a, seam.diff(a, b)).patched), b);
  assert.deepEqual(seam.text(seam.patch(b, seam.diff(a, b), { reverse: true }).patched), a);
  for (const [source, target] of [[a, b], [blob, blob2], [blob, new Uint8Array(0)], ['', 'x']]) {
    for (const delta of [seam.bdiff(source, target), seam.bdiff(source, target, { blockSize: 100 }),
      seam.rabdiff(source, target)]) {
      assert.deepEqual(seam.bpatch(source, delta), new Uint8Array(bytes(target)));
    }
  }
});

test('every input form gives the same result', () => {
  const encoded = new TextEncoder().encode(a);
  const padded = new Uint8Array(encoded.length + 11);
  padded.set(encoded, 7);
  const forms = [
    a, encoded, Buffer.from(a), encoded.buffer.slice(0), padded.subarray(7, 7 + encoded.length),
    new DataView(padded.buffer, 7, encoded.length),
  ];
  const expected = seam.diff(a, b);
  for (const form of forms) {
    assert.deepEqual(seam.diff(form, b), expected);
    assert.deepEqual(seam.bpatch(form, seam.rabdiff(form, b)), new Uint8Array(bytes(b)));
  }
  for (const wrong of [42, null, undefined, {}, [1, 2]]) {
    assert.throws(() => seam.diff(wrong, b), TypeError);
  }
});

test('strings are UTF-8 both ways, strictly', () => {
  const d = seam.diff('κόσμε\n', 'κόσμε 🙂\n');
  assert.deepEqual(bytes(d), Buffer.from('@@ -1 +1 @@\n-κόσμε\n+κόσμε 🙂\n'.replace('-1 +1', '-1,1 +1,1')));
  assert.equal(seam.text(d), '@@ -1,1 +1,1 @@\n-κόσμε\n+κόσμε 🙂\n');
  for (const lone of ['a\uD800b', 'a\uDC00', '\uDFFF\uD800']) {
    assert.throws(() => seam.diff(lone, 'x'), TypeError);
    assert.throws(() => seam.bdiff('x', lone), TypeError);
  }
  // a result that is not UTF-8: its bytes work, its text is refused
  const latin = Uint8Array.of(0x66, 0xe9, 0x0a);
  const invalid = seam.diff(latin, 'x\n');
  assert.deepEqual(bytes(invalid), Buffer.from([...bytes('@@ -1,1 +1,1 @@\n-'), 0x66, 0xe9, 0x0a, ...bytes('+x\n')]));
  assert.throws(() => seam.text(invalid), TypeError);
  assert.equal(seam.text(Uint8Array.of(0xef, 0xbb, 0xbf, 0x41)), '\uFEFFA', 'a byte order mark is kept');
  // every length of UTF-8 form, in runs long enough that the encoding grows its room
  const mixed = ['a', 'é', '日', '🙂'].map((c) => `${c.repeat(3000)}\n`).join('') + 'ü'.repeat(5);
  assert.deepEqual(bytes(seam.bpatch('', seam.rabdiff('', mixed))), Buffer.from(mixed));
  assert.deepEqual(seam.diff(mixed, a), seam.diff(Buffer.from(mixed), a));
});

test('every error class, with what it tells', () => {
  assert.throws(() => seam.patch(a, '@@ -1,2 +1,2 @@\n x\n?y\n'),
    (error) => error instanceof seam.MalformedPatchError && error.line === 3 && error.code === 'MALFORMED_PATCH' &&
      error.message === "seam: line 3: a line inside a hunk begins with none of ' ', '-' and '+'");
  assert.throws(() => seam.patch(a, 'no hunk here\n'),
    (error) => error instanceof seam.NoHunkError && error.line === null);
  const twoFiles = '--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n--- c\n+++ d\n@@ -1 +1 @@\n-x\n+y\n';
  assert.throws(() => seam.patch('x\n', twoFiles),
    (error) => error instanceof seam.SeveralFilesError && error.line === 6);
  const mismatch = (() => {
    try {
      seam.bpatch('abcd', seam.rabdiff('abc', 'abcabc'));
    } catch (error) {
      return error;
    }
  })();
  assert.ok(mismatch instanceof seam.SourceMismatchError);
  assert.deepEqual([mismatch.expectedSize, mismatch.actualSize, mismatch.expectedChecksum, mismatch.code],
    [3, 4, 0x024a0126, 'WRONG_SOURCE']);
  const header = [0x26, 1, 0x4a, 2, 3, 0, 0, 0]; // made for 'abc'
  for (const [delta, position, message] of [
    [[...header, 9], 8, 'at byte 8: an unknown operation code'],
    [[1, 2, 3], 3, 'at byte 3: the delta is shorter than its 8-byte header'],
    [[...header, 2, 1, 0, 0, 0, 9, 0, 0, 0], 8, 'at byte 8: a copy from outside the source'],
  ]) {
    assert.throws(() => seam.bpatch('abc', Uint8Array.from(delta)), (error) => error instanceof seam.MalformedDeltaError &&
      error.code === 'MALFORMED_DELTA' && error.position === position && error.message === `seam: ${message}`);
  }
  for (const [Class, Base] of [[seam.MalformedPatchError, seam.SeamError], [seam.NoHunkError, seam.MalformedPatchError],
    [seam.SeveralFilesError, seam.MalformedPatchError], [seam.DeltaError, seam.SeamError],
    [seam.SourceMismatchError, seam.DeltaError], [seam.MalformedDeltaError, seam.DeltaError],
    [seam.SeamError, Error], [seam.OutOfMemoryError, Error]]) {
    assert.ok(Class.prototype instanceof Base, `${Class.name} extends ${Base.name}`);
  }
  assert.ok(!(seam.OutOfMemoryError.prototype instanceof seam.SeamError));
  assert.ok(!(seam.OutOfMemoryError.prototype instanceof RangeError));
  assert.equal(new seam.MalformedPatchError('m').name, 'MalformedPatchError');
  assert.equal(typeof seam.version, 'string');
});

test('options are checked', () => {
  assert.throws(() => seam.diff(a, b, { context: 1.5 }), TypeError);
  assert.throws(() => seam.diff(a, b, { context: '3' }), TypeError);
  assert.throws(() => seam.diff(a, b, { context: 2 ** 31 }), RangeError);
  assert.throws(() => seam.bdiff(a, b, { blockSize: -(2 ** 40) }), RangeError);
  assert.throws(() => seam.diff(a, b, 3), TypeError);
  assert.deepEqual(seam.diff(a, b, { context: -5 }), seam.diff(a, b, { context: 0 }));
  assert.deepEqual(seam.bdiff(blob, blob2, { blockSize: 3 }), seam.bdiff(blob, blob2, { blockSize: 16 }));
  // switches are true or false: a truthy string, number or object is refused, not taken as on
  const d = seam.diff(a, b);
  for (const wrong of ['false', 'true', 1, 0, null, {}]) {
    for (const call of [() => seam.patch(a, d, { reverse: wrong }), () => seam.patch(a, d, { ignoreBlanks: wrong }),
      () => seam.bdiff(blob, blob2, { checked: wrong }), () => seam.rabdiff(blob, blob2, { checked: wrong }),
      () => seam.bpatch(blob, seam.rabdiff(blob, blob2), { checkedOnly: wrong })]) {
      assert.throws(call, TypeError, String(wrong));
    }
  }
  assert.deepEqual(seam.patch(a, d, { reverse: false, ignoreBlanks: false }), seam.patch(a, d));
  assert.deepEqual(seam.rabdiff(blob, blob2, { checked: false }), seam.rabdiff(blob, blob2));
  assert.equal(seam._blocksInUse(), 0);
});

test('the compressed form: round trips at each level this engine offers, checked as the checked form', () => {
  const pairs = [[a, b], [blob, blob2], [blob, new Uint8Array(0)], ['', blob], ['', ''], ['x', 'y'],
    [blob, blob], [makeRepetitiveBinary(27, 3000), blob]];
  for (const [index, [source, target]] of pairs.entries()) {
    for (const make of [(o) => seam.bdiff(source, target, o), (o) => seam.rabdiff(source, target, o)]) {
      const byDefault = make({ compress: true });
      assert.deepEqual(make({ compress: true, level: 0 }), byDefault, `pair ${index}: level 0 is the default`);
      assert.deepEqual(make({ compress: true, level: 5 }), byDefault, `pair ${index}: the default is level 5`);
      assert.deepEqual(make({ compress: true, checked: true }), byDefault, `pair ${index}: compress includes the checks`);
      for (const level of [1, 2, 3, 4, 5]) {
        const delta = make({ compress: true, level });
        assert.equal(Buffer.from(delta.subarray(0, 4)).toString('latin1'), 'SEAZ', `pair ${index}, level ${level}`);
        for (const opts of [{}, { checkedOnly: true }]) {
          assert.deepEqual(seam.bpatch(source, delta, opts), new Uint8Array(bytes(target)), `pair ${index}, level ${level}`);
        }
      }
    }
  }
  // larger than the first level on text that compresses: the levels differ
  const sizes = [1, 5].map((level) => seam.rabdiff('', a, { compress: true, level }).length);
  assert.ok(sizes[1] < sizes[0] && sizes[0] < bytes(a).length, `${sizes}`);
  assert.equal(seam._blocksInUse(), 0);
});

test('a compressed delta of several windows, and of a target past a window boundary', () => {
  const window = 8 << 20; // the form's window, in target bytes
  const source = makeRepetitiveBinary(28, 1 << 20);
  for (const size of [window, window + 1, 2 * window + 12345]) {
    const target = new Uint8Array(size);
    for (let at = 0; at < size; at += source.length) target.set(source.subarray(0, Math.min(source.length, size - at)), at);
    target[size - 1] ^= 0x55;
    target[window >> 1] ^= 0x55;
    const delta = seam.rabdiff(source, target, { compress: true, level: 1 });
    assert.deepEqual(seam.bpatch(source, delta, { checkedOnly: true }), target, `${size} bytes`);
  }
  assert.equal(seam._blocksInUse(), 0);
});

test('a damaged compressed delta is a DeltaError, never a target; a cut one a MalformedDeltaError', () => {
  const source = makeRepetitiveBinary(29, 2000);
  const target = editBinary(source, 30);
  const delta = seam.rabdiff(source, target, { compress: true });
  for (let at = 0; at < delta.length; at++) {
    for (const bit of [0x01, 0x80]) {
      const damaged = Uint8Array.from(delta);
      damaged[at] ^= bit;
      assert.throws(() => seam.bpatch(source, damaged), seam.DeltaError, `byte ${at} flipped by ${bit}`);
    }
  }
  for (let size = 0; size < delta.length; size++) {
    assert.throws(() => seam.bpatch(source, delta.subarray(0, size)), (error) => error instanceof seam.MalformedDeltaError &&
      error.code === 'MALFORMED_DELTA', `cut to ${size} bytes`);
  }
  const appended = Uint8Array.from([...delta, 0]);
  assert.throws(() => seam.bpatch(source, appended), (error) => error instanceof seam.MalformedDeltaError &&
    error.position === delta.length && error.message === `seam: at byte ${delta.length}: bytes follow the last window`);
  assert.throws(() => seam.bpatch(editBinary(source, 31), delta), seam.SourceMismatchError);
  assert.equal(seam._blocksInUse(), 0);
});

test('compress and level are checked: level is the compressed form\'s, from 1 to 5 here', () => {
  for (const make of [(o) => seam.bdiff(blob, blob2, o), (o) => seam.rabdiff(blob, blob2, o)]) {
    for (const wrong of ['true', 1, null]) assert.throws(() => make({ compress: wrong }), TypeError);
    assert.throws(() => make({ level: 5 }), TypeError);
    assert.throws(() => make({ compress: false, level: 5 }), TypeError);
    assert.throws(() => make({ compress: true, level: 2.5 }), TypeError);
    assert.throws(() => make({ compress: true, level: '3' }), TypeError);
    for (const level of [6, 9]) {
      assert.throws(() => make({ compress: true, level }), (error) => error instanceof RangeError &&
        error.message === 'seam: level is 1 to 5 in this engine, or 0 for the default; levels 6 to 9 are the command\'s alone');
    }
    for (const level of [-1, 10, 2 ** 31 - 1]) {
      assert.throws(() => make({ compress: true, level }), (error) => error instanceof RangeError &&
        error.message === 'seam: level is 1 to 5 in this engine, or 0 for the default');
    }
    assert.deepEqual(make({ compress: false }), make({}));
  }
  assert.equal(seam._blocksInUse(), 0);
});

test('the module, zstd inside, stays within 400 KB, 160 KB gzipped', () => {
  const { bytes: size, gzipped } = wasmFigures();
  assert.ok(size <= 400000 && gzipped <= 160000, `${size} bytes, ${gzipped} gzipped`);
});

test('an input over 2 GiB is a RangeError, before any copy', () => {
  const huge = new Uint8Array(new ArrayBuffer(2 ** 31));
  for (const call of [() => seam.diff(huge, 'x'), () => seam.patch('x', huge), () => seam.bdiff('x', huge),
    () => seam.rabdiff(huge, 'x'), () => seam.bpatch('x', huge)]) {
    assert.throws(call, RangeError);
  }
  assert.equal(seam._blocksInUse(), 0);
});

test('repeated calls reuse the memory they grew', () => {
  const calls = () => {
    seam.diff(a, b);
    seam.patch(a, seam.diff(a, b));
    seam.bpatch(blob, seam.bdiff(blob, blob2));
    seam.bpatch(blob, seam.rabdiff(blob, blob2));
  };
  for (let i = 0; i < 3; i++) calls();
  const grown = seam._memoryBytes();
  for (let i = 0; i < 50; i++) calls();
  assert.equal(seam._memoryBytes(), grown);
  assert.equal(seam._blocksInUse(), 0);
});

test('an allocation refused anywhere is an OutOfMemoryError, and the engine goes on', () => {
  const calls = [
    () => seam.diff(a, b), () => seam.patch(a, seam.diff(a, b)), () => seam.bdiff(blob, blob2),
    () => seam.rabdiff(blob, blob2), () => seam.bpatch(blob, seam.rabdiff(blob, blob2)),
    () => seam.diff(`${'日本語 '.repeat(500)}\n${a}`, a),
    () => seam.rabdiff(blob, blob2, { compress: true }), () => seam.bdiff(a, b, { compress: true, level: 1 }),
    () => seam.bpatch(blob, seam.rabdiff(blob, blob2, { compress: true })),
  ];
  for (const [index, call] of calls.entries()) {
    const expected = call();
    let refusals = 0;
    for (let granted = 0; ; granted++) {
      seam._refuseAllocation(granted);
      let result;
      try {
        result = call();
      } catch (error) {
        assert.ok(error instanceof seam.OutOfMemoryError, `call ${index}, grant ${granted}: ${error}`);
        refusals++;
        continue;
      } finally {
        seam._refuseAllocation(-1);
        assert.equal(seam._blocksInUse(), 0, `call ${index}, grant ${granted}: blocks left`);
      }
      assert.deepEqual(result, expected, `call ${index}, grant ${granted}`);
      break;
    }
    assert.ok(refusals > 0, `call ${index} allocates`);
  }
});

test('a module memory that cannot grow gives OutOfMemoryError, not RangeError', async () => {
  seam.dispose();
  await seam.init({ maximumMemory: 8 << 20 });
  try {
    const large = new Uint8Array(12 << 20);
    assert.throws(() => seam.diff(large, large), seam.OutOfMemoryError);
    const text = makeText(25, 150000); // 1 MB or so: copied in, but its line tables do not fit
    assert.throws(() => seam.diff(text, editText(text, 26, 0.5)), seam.OutOfMemoryError);
    assert.equal(seam._blocksInUse(), 0);
    assert.deepEqual(seam.text(seam.patch(a, seam.diff(a, b)).patched), b);
  } finally {
    seam.dispose();
    await seam.init();
  }
});

test('init once, dispose, init again', async () => {
  await Promise.all([seam.init(), seam.init()]);
  seam.dispose();
  assert.throws(() => seam.diff(a, b), /init/);
  await seam.init({ wasm: readFileSync(new URL('../dist/seam.wasm', import.meta.url)) });
  assert.equal(seam.text(seam.patch(a, seam.diff(a, b)).patched), b);
});

test('the version is the one seam.h states, and package.json', () => {
  const header = readFileSync(top + 'include/seam.h', 'utf8');
  assert.equal(seam.version, /#define SEAM_VERSION_STRING "([^"]+)"/.exec(header)[1]);
  assert.equal(seam.version, JSON.parse(readFileSync(new URL('../package.json', import.meta.url))).version);
});

test('the CommonJS entry point gives the same results', async () => {
  const cjs = createRequire(import.meta.url)('../dist/seam.cjs');
  await cjs.init();
  assert.deepEqual(cjs.diff(a, b), seam.diff(a, b));
  assert.throws(() => cjs.bpatch('x', Uint8Array.of(1)), cjs.MalformedDeltaError);
  assert.equal(cjs.version, seam.version);
  cjs.dispose();
});

test('a worker runs the calls and gives the same results and errors', async () => {
  const worker = await seam.SeamWorker.open();
  try {
    const [d, delta] = await Promise.all([worker.diff(a, b), worker.rabdiff(blob, blob2)]);
    assert.deepEqual(d, seam.diff(a, b));
    assert.deepEqual(await worker.bpatch(blob, delta), blob2);
    const r = await worker.patch(a, d);
    assert.equal(seam.text(r.patched), b);
    await assert.rejects(worker.patch(a, '@@ nonsense\n'), seam.MalformedPatchError);
    await assert.rejects(worker.bpatch('abcd', seam.rabdiff('abc', 'abcabc')),
      (error) => error instanceof seam.SourceMismatchError && error.expectedSize === 3);
    await assert.rejects(worker.diff('\uD800', 'x'), TypeError);
    const compressed = await worker.rabdiff(blob, blob2, { compress: true, level: 3 });
    assert.deepEqual(compressed, seam.rabdiff(blob, blob2, { compress: true, level: 3 }));
    assert.deepEqual(await worker.bpatch(blob, compressed, { checkedOnly: true }), blob2);
    await assert.rejects(worker.rabdiff(blob, blob2, { compress: true, level: 9 }), RangeError);
    // the inputs are copied: the caller's bytes stay its own, whatever their form
    const source = new TextEncoder().encode(a);
    const padded = new Uint8Array(source.length + 8);
    padded.set(source, 3);
    const forms = [source, source.buffer, padded.subarray(3, 3 + source.length), new DataView(padded.buffer, 3, source.length)];
    for (const form of forms) assert.deepEqual(await worker.diff(form, b), seam.diff(a, b));
    assert.equal(source.length + padded.length + source.buffer.byteLength, 3 * source.length + 8);
    assert.deepEqual(padded.subarray(3, 3 + source.length), source);
  } finally {
    await worker.terminate();
  }
});

// The packaged module with the version it states changed, as a module of another release is.
function moduleOfAnotherVersion() {
  const wasm = readFileSync(new URL('../dist/seam.wasm', import.meta.url));
  const stated = Buffer.from(`${seam.version}\0`);
  const at = wasm.indexOf(stated);
  assert.ok(at > 0 && wasm.indexOf(stated, at + 1) < 0, 'the module states its version once');
  wasm[at + stated.length - 2] ^= 1; // 0.1.0 becomes 0.1.1
  return wasm;
}

test('a module of another version is refused', async () => {
  seam.dispose();
  try {
    await assert.rejects(seam.init({ wasm: moduleOfAnotherVersion() }), /the module is version/);
    assert.throws(() => seam.diff(a, b), /init/);
  } finally {
    await seam.init();
  }
});

test('a worker whose module fails to start is stopped, and open() rejects', () => {
  // In a process of its own: a worker left running would keep it alive, and it would not end.
  const entry = new URL('../dist/seam.mjs', import.meta.url).href;
  const missing = new URL('../dist/no-such.wasm', import.meta.url).href;
  const other = file(moduleOfAnotherVersion());
  const script = `
import { SeamWorker } from '${entry}';
import { readFileSync } from 'node:fs';
for (const wasm of ['${missing}', readFileSync(${JSON.stringify(other)})]) {
  try {
    await SeamWorker.open({ wasm });
    console.log('opened');
  } catch (error) {
    console.log('rejected:', error.code ?? error.message.replace(/ [0-9.]+,.*/, ''));
  }
}`;
  const result = spawnSync(process.execPath, [file(script, '.mjs')], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.signal, null, 'the process did not end by itself');
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'rejected: ENOENT\nrejected: seam: the module is version\n');
});

test('a worker opens in a process that runs a string as an ES module', () => {
  const entry = new URL('../dist/seam.mjs', import.meta.url).href;
  const script = `import { SeamWorker, text } from '${entry}';
const worker = await SeamWorker.open();
process.stdout.write(text(await worker.diff('a\\n', 'b\\n')));
await worker.terminate();`;
  for (const options of [['--input-type=module'], ['--input-type', 'module']]) {
    const result = spawnSync(process.execPath, [...options, '-e', script], { encoding: 'utf8', timeout: 30000 });
    assert.equal(result.stderr, '');
    assert.equal(result.stdout, '@@ -1,1 +1,1 @@\n-a\n+b\n');
  }
});

test('every worker call settles: after terminate(), with an argument that cannot be copied', async () => {
  const worker = await seam.SeamWorker.open();
  try {
    await assert.rejects(worker.diff(() => 'a function', b), (error) => error.name === 'DataCloneError');
    await assert.rejects(worker.patch(a, seam.diff(a, b), { reverse: 'false' }), TypeError);
    assert.equal(worker.pending.size, 0);
    assert.deepEqual(await worker.diff(a, b), seam.diff(a, b));
    const inFlight = assert.rejects(worker.rabdiff(blob, blob2), /terminated/);
    await worker.terminate();
    await inFlight;
    await assert.rejects(worker.diff(a, b), /terminated/);
    assert.equal(worker.pending.size, 0);
  } finally {
    await worker.terminate();
  }
});

test('the README\'s Node example runs as written', () => {
  const readme = readFileSync(top + 'README.md', 'utf8');
  const section = readme.slice(readme.indexOf('## From JavaScript'));
  const example = /```js\n([\s\S]*?)```/.exec(section)[1];
  const entry = new URL('../dist/seam.mjs', import.meta.url).href;
  const output = execFileSync(process.execPath, ['--input-type=module', '-e',
    example.replace("from 'seam'", `from '${entry}'`)], { encoding: 'utf8' });
  assert.equal(output, '@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n\ntrue 1\ntrue\n');
});

test('calls whose blocks lie above 2 GiB of the module\'s memory', () => {
  // The blocks held are never written, so they take address space, not memory.
  const held = [seam._holdMemory(1100 << 20), seam._holdMemory(1100 << 20)];
  assert.ok(!held.includes(0) && seam._memoryBytes() > 2 ** 31, 'the module could not grow past 2 GiB');
  try {
    assert.equal(seam.text(seam.patch(a, seam.diff(a, b)).patched), b);
    assert.deepEqual(seam.bpatch(blob, seam.bdiff(blob, blob2)), blob2);
    assert.equal(seam.text(seam.bpatch('', seam.rabdiff('', 'κόσμε'))), 'κόσμε');
    assert.throws(() => seam.patch(a, '@@ nonsense\n'), seam.MalformedPatchError);
  } finally {
    for (const pointer of held) seam._releaseMemory(pointer);
  }
  assert.equal(seam._blocksInUse(), 0);
});
