// Types of the seam package (ES module and CommonJS entry points alike).

/** Input of every call: bytes, or a string taken as UTF-8 (a lone surrogate is refused). */
export type Input = Uint8Array | ArrayBuffer | ArrayBufferView | string;

/** The engine's version, as include/seam.h states it. */
export const version: string;

export interface InitOptions {
  /** The module when it is not beside the package's entry point. */
  wasm?: URL | string | Response | Promise<Response> | BufferSource | WebAssembly.Module;
  /** The most memory the module may grow to, in bytes (4 GiB by default). */
  maximumMemory?: number;
}

/** Compiles and starts the engine; await it once before the first call. */
export function init(options?: InitOptions): Promise<void>;
/** Drops the engine and its memory; init() starts a fresh one. */
export function dispose(): void;

export interface DiffOptions {
  /** Unchanged lines around each change (default 3; a negative value counts as 0). */
  context?: number;
  /** The shortest diff (`seam --diff --minimal`). Not with readable. */
  minimal?: boolean;
  /** Anchored on lines that occur once on both sides, each change placed after a blank line or
   * at its indentation (`seam --diff --readable`). Not with minimal. */
  readable?: boolean;
  /** Each hunk header followed by the nearest line before the hunk that begins with a letter,
   * `_` or `$` (`seam --diff --show-function`, as `diff -p`). */
  showFunction?: boolean;
}
export interface PatchOptions {
  /** Apply the hunks backwards: new text becomes old. */
  reverse?: boolean;
  /** Compare lines without their leading and trailing blanks and tabs. */
  ignoreBlanks?: boolean;
}
export interface RabdiffOptions {
  /** Write the checked delta form. */
  checked?: boolean;
  /** Write the compressed delta form (`--compress`): checked as the checked form is, its
   * operations entropy-coded with zstd; `checked` beside it changes nothing. */
  compress?: boolean;
  /** The compressed form's level (`--level`), only with `compress`: 1 (the fastest) to 5 in
   * this engine, the command's levels 6 to 9 being a RangeError; absent or 0, the default, 5. */
  level?: number;
}
export interface BdiffOptions extends RabdiffOptions {
  /** Bytes per indexed source block (default 16; values below 16 count as 16). */
  blockSize?: number;
}
export interface BpatchOptions {
  /** Refuse a delta of the plain form (the checked and the compressed forms are taken). */
  checkedOnly?: boolean;
}

export interface PatchResult {
  /** The patched text: what `seam --patch` writes. */
  patched: Uint8Array;
  /** The hunks not applied, in unified form (empty when none). */
  rejects: Uint8Array;
  /** Hunks applied at their stated line with matching context. */
  applied: number;
  /** Hunks applied elsewhere or with mismatching context lines. */
  inexact: number;
  /** Hunks that fit nowhere (in rejects). */
  rejected: number;
  /** Hunks found already applied (in rejects, not applied again). */
  alreadyApplied: number;
}

/** The unified diff of a against b, byte for byte what `seam --diff` writes. */
export function diff(a: Input, b: Input, options?: DiffOptions): Uint8Array;
/** Applies a unified diff to original. Rejected hunks do not throw. */
export function patch(original: Input, patch: Input, options?: PatchOptions): PatchResult;
/** A binary delta by fixed-size source blocks (`seam --bdiff`). */
export function bdiff(source: Input, target: Input, options?: BdiffOptions): Uint8Array;
/** A binary delta through a rolling fingerprint (`seam --rabdiff`). */
export function rabdiff(source: Input, target: Input, options?: RabdiffOptions): Uint8Array;
/** The target that delta makes of source (`seam --bpatch`). */
export function bpatch(source: Input, delta: Input, options?: BpatchOptions): Uint8Array;
/** Decodes a result as UTF-8; a TypeError when the bytes are not valid UTF-8. */
export function text(bytes: Uint8Array | ArrayBuffer | ArrayBufferView): string;

export interface WorkerOptions extends InitOptions {
  /** The worker script when it is not beside the package's entry point. */
  workerUrl?: URL | string;
}

/** The five calls in a worker of their own, each returning a promise. */
export class SeamWorker {
  /** Starts the worker and the engine in it; when the engine cannot start, the worker is
   * stopped and the promise rejects. */
  static open(options?: WorkerOptions): Promise<SeamWorker>;
  diff(a: Input, b: Input, options?: DiffOptions): Promise<Uint8Array>;
  patch(original: Input, patch: Input, options?: PatchOptions): Promise<PatchResult>;
  bdiff(source: Input, target: Input, options?: BdiffOptions): Promise<Uint8Array>;
  rabdiff(source: Input, target: Input, options?: RabdiffOptions): Promise<Uint8Array>;
  bpatch(source: Input, delta: Input, options?: BpatchOptions): Promise<Uint8Array>;
  /** Stops the worker; its pending calls are rejected, and every later call rejects at once. */
  terminate(): Promise<number> | void;
}

/** Answers a SeamWorker's requests on port (the worker script calls it). */
export function serveWorker(port: unknown): void;

/** The engine refused its input. */
export class SeamError extends Error {
  /** The reason's name: MALFORMED_PATCH, WRONG_SOURCE, MALFORMED_DELTA, ... */
  code: string;
  /** What refines the code (0 when nothing does). */
  detail: number;
}
/** The patch does not read as a unified diff. */
export class MalformedPatchError extends SeamError {
  /** The patch line (1-based), or null when not known. */
  line: number | null;
}
/** A patch that is not empty holds no unified hunk (`line` is null). */
export class NoHunkError extends MalformedPatchError {}
/** A patch for more than one file: `line` is where the second file's part begins. */
export class SeveralFilesError extends MalformedPatchError {}
/** A binary delta could not be applied (itself for a checked delta that fails its check, or one
 * refused for not being checked). */
export class DeltaError extends SeamError {}
/** The delta was made for another source. */
export class SourceMismatchError extends DeltaError {
  expectedSize: number;
  actualSize: number;
  expectedChecksum: number;
  actualChecksum: number;
}
/** The delta is cut short, holds an unknown operation or a copy from outside the source. */
export class MalformedDeltaError extends DeltaError {
  /** The delta byte (0-based). */
  position: number | null;
}
/** Memory ran out inside the engine (not the RangeError of an input over 2 GiB). */
export class OutOfMemoryError extends Error {}
