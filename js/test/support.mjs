// Shared by the tests: where the command and the Python module are, how to run them, and
// generated inputs (from a fixed seed, so that every run sees the same bytes).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const top = fileURLToPath(new URL('../../', import.meta.url));
export const cli = process.env.SEAM_CLI || join(top, 'build/seam');
export const pythonPath = process.env.SEAM_PYTHONPATH || join(top, 'build/python');

export function requireTools() {
  if (!existsSync(cli)) {
    throw new Error(`no seam command at ${cli}: build it (cmake -S . -B build && cmake --build build) or set SEAM_CLI`);
  }
}

// A folder of its own for each test file's inputs, removed when the process ends.
const scratch = mkdtempSync(join(tmpdir(), 'seam-js-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
let files = 0;
export function file(bytes, suffix = '') {
  const path = join(scratch, `f${files++}${suffix}`);
  writeFileSync(path, bytes);
  return path;
}

// Runs the command on the bytes given: { status, stdout, stderr } (Buffers).
export function runCli(command, ...args) {
  const operands = args.map((a) => (typeof a === 'string' ? a : file(a)));
  const result = spawnSync(cli, [command, ...operands], { maxBuffer: 1 << 30 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// seam.patch() of the Python module on each case { original, patch, reverse, ignoreBlanks }:
// the results { patched, rejects, applied, inexact, rejected, alreadyApplied } in order.
export function pythonPatch(cases) {
  if (!existsSync(join(pythonPath, 'seam'))) {
    throw new Error(`no Python module at ${pythonPath}: build it (cmake -S . -B build -DSEAM_PYTHON=ON && cmake --build build) or set SEAM_PYTHONPATH`);
  }
  const script = `
import base64, json, sys, seam
out = []
for c in json.load(sys.stdin):
    r = seam.patch(open(c["original"], "rb").read(), open(c["patch"], "rb").read(),
                   reverse=c["reverse"], ignore_blanks=c["ignoreBlanks"])
    out.append({"patched": base64.b64encode(r.patched).decode(), "rejects": base64.b64encode(r.rejects).decode(),
                "applied": r.applied, "inexact": r.inexact, "rejected": r.rejected, "alreadyApplied": r.already_applied})
json.dump(out, sys.stdout)
`;
  const input = JSON.stringify(cases.map((c) => ({
    original: file(c.original), patch: file(c.patch), reverse: !!c.reverse, ignoreBlanks: !!c.ignoreBlanks,
  })));
  const result = spawnSync('python3', ['-c', script], {
    input, env: { ...process.env, PYTHONPATH: pythonPath }, maxBuffer: 1 << 30,
  });
  if (result.status !== 0) throw new Error(`python3 failed: ${result.stderr}`);
  return JSON.parse(result.stdout).map((r) => ({
    ...r, patched: Buffer.from(r.patched, 'base64'), rejects: Buffer.from(r.rejects, 'base64'),
  }));
}

// A generator of 32-bit numbers from a seed (mulberry32).
export function random(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.below = (n) => Math.floor(next() * n);
  next.pick = (list) => list[next.below(list.length)];
  return next;
}

const WORDS = ['int', 'x', 'return', 'if', '(y)', '{', '}', 'count++;', 'free(p);', ''];

// Source-like text: lines from a small vocabulary, so that many repeat.
export function makeText(seed, lines, lineEnd = '\n') {
  const r = random(seed);
  const out = [];
  for (let i = 0; i < lines; i++) {
    const n = r.pick([0, 1, 2, 3, 5]);
    const words = Array.from({ length: n }, () => r.pick(WORDS));
    out.push('    '.repeat(r.below(3)) + words.join(' '));
  }
  return out.join(lineEnd) + lineEnd;
}

// text with about share of its lines removed, changed or followed by new ones.
export function editText(text, seed, share, lineEnd = '\n') {
  const r = random(seed);
  const out = [];
  for (const line of text.split(lineEnd).slice(0, -1)) {
    const x = r();
    if (x < share / 3) continue;
    if (x < (2 * share) / 3) {
      out.push(`changed ${r.below(1000)}`);
      continue;
    }
    out.push(line);
    if (x < share) out.push(`added ${r.below(1000)}`);
  }
  return out.join(lineEnd) + lineEnd;
}

export function makeBinary(seed, size) {
  const r = random(seed);
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = r.below(256);
  return bytes;
}

// size bytes of 64-byte runs drawn from a few hundred, so that blocks repeat.
export function makeRepetitiveBinary(seed, size) {
  const r = random(seed);
  const runs = Array.from({ length: 300 }, (_, i) => makeBinary(seed + i, 64));
  const bytes = new Uint8Array(size);
  for (let at = 0; at < size; at += 64) bytes.set(r.pick(runs).subarray(0, Math.min(64, size - at)), at);
  return bytes;
}

// data with a few runs of bytes replaced, removed and inserted.
export function editBinary(data, seed) {
  const r = random(seed);
  let out = Buffer.from(data);
  for (let i = 0; i < 6; i++) {
    const at = r.below(out.length);
    const run = 1 + r.below(300);
    const kind = r.below(3);
    const fresh = Buffer.from(makeBinary(seed + at, run));
    if (kind === 0) out = Buffer.concat([out.subarray(0, at), fresh, out.subarray(at + run)]);
    else if (kind === 1) out = Buffer.concat([out.subarray(0, at), out.subarray(at + run)]);
    else out = Buffer.concat([out.subarray(0, at), fresh, out.subarray(at)]);
  }
  return new Uint8Array(out);
}

export const bytes = (value) => (typeof value === 'string' ? Buffer.from(value, 'utf8') : Buffer.from(value));
