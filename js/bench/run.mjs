// The JavaScript benchmark: seam's WebAssembly engine against the npm package `diff` (its
// structuredPatch, the text diff most JavaScript projects use) and against the native command.
//
//   node bench/run.mjs [--runs N] [--timeout SECONDS] [--seam PATH] [--only peer,native,size]
//
// Needs the package built (npm run build), the native command (build/seam of a Release build,
// or --seam) and the peer, installed for the benchmark alone: npm install --prefix bench (done
// here when it is missing). The corpus comes from bench/make_corpus at the top of the tree.
// Tables in markdown on standard output, progress on standard error.
//
// - peer: both diffs take the two files as strings already in memory, and write 3 lines of
//   context; structuredPatch runs in a worker thread that is stopped after --timeout seconds.
//   Each round makes one structuredPatch call and three seam.diff calls, after five seam.diff
//   calls that let the JavaScript engine optimise the module's code.
// - native: each round runs the command (`seam --diff a b > out`, at one thread) and then the
//   same work in this process: both files read, the call, the result written to a file, so
//   reading and writing count on both sides; the outputs must be the same bytes. The ratio is
//   the median of the rounds' ratios.
// - size: the .wasm, and gzipped.
import { spawnSync, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, openSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { gzipSync } from 'node:zlib';
import * as seam from '../dist/seam.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const top = fileURLToPath(new URL('../../', import.meta.url));

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const runs = Number(option('--runs', '5'));
const timeout = Number(option('--timeout', '120'));
const native = option('--seam', join(top, 'build/seam'));
const only = option('--only', 'peer,native,size').split(',');
const progress = (message) => process.stderr.write(message + '\n');

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (t) => (t >= 1000 ? `${(t / 1000).toFixed(2)} s` : `${t.toFixed(1)} ms`);
const ratio = (r) => `${r >= 10 ? r.toFixed(0) : r.toFixed(2)}×`;

function corpus(scale, pair) {
  const base = join(top, 'bench/corpus', scale, pair);
  if (!existsSync(base + '.a') || !existsSync(base + '.b')) {
    progress(`making the corpus pair ${scale}/${pair}`);
    execFileSync(join(top, 'bench/make_corpus'), ['--scale', scale, '--only', pair], { stdio: 'inherit' });
  }
  return [base + '.a', base + '.b'];
}

// ---------------------------------------------------------------------------------------------
// Against the npm package diff
// ---------------------------------------------------------------------------------------------

const PEER_WORKER = `
import { parentPort, workerData } from 'node:worker_threads';
import { readFileSync } from 'node:fs';
const { structuredPatch } = await import(workerData.peer);
const a = readFileSync(workerData.a, 'utf8');
const b = readFileSync(workerData.b, 'utf8');
const start = performance.now();
const result = structuredPatch('a', 'b', a, b, '', '', { context: 3 });
parentPort.postMessage({ time: performance.now() - start, hunks: result.hunks.length });
`;

// One structuredPatch run on the pair: { time, hunks }, or null when it ran out of time.
function peerRun(a, b) {
  const peer = join(here, 'node_modules/diff/libesm/index.js');
  return new Promise((resolve, reject) => {
    const worker = new Worker(PEER_WORKER, { eval: true, workerData: { a, b, peer: new URL('file://' + peer).href } });
    const timer = setTimeout(() => {
      worker.terminate();
      resolve(null);
    }, timeout * 1000);
    worker.on('message', (message) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(message);
    });
    worker.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

const SEAM_CALLS_PER_ROUND = 3;

function ensurePeer() {
  if (existsSync(join(here, 'node_modules/diff/package.json'))) return;
  progress('installing the peer (npm install --prefix bench)');
  execFileSync('npm', ['install', '--no-audit', '--no-fund', '--prefix', here], { stdio: 'inherit' });
}

async function peerTable() {
  ensurePeer();
  const peerVersion = JSON.parse(readFileSync(join(here, 'node_modules/diff/package.json'), 'utf8')).version;
  const rows = [];
  for (const [scale, pair, rounds] of [['1M', 'text-1pct', runs], ['16M', 'text-1pct', 1], ['16M', 'tree-churn', 1]]) {
    const [fa, fb] = corpus(scale, pair);
    const a = readFileSync(fa, 'utf8');
    const b = readFileSync(fb, 'utf8');
    const seamTimes = [];
    const peerTimes = [];
    let hunks = null;
    let hunksPeer = null;
    let timedOut = false;
    // The module's code is compiled again, optimised, once it has run a little: the calls timed
    // are those of a program that diffs file after file, after a few of them.
    for (let warm = 0; warm < 5; warm++) seam.diff(a, b);
    for (let round = 0; round < rounds; round++) {
      progress(`peer: ${scale} ${pair}, round ${round + 1} of ${rounds}`);
      for (let call = 0; call < SEAM_CALLS_PER_ROUND; call++) {
        const start = performance.now();
        const d = seam.diff(a, b);
        seamTimes.push(performance.now() - start);
        hunks = seam.text(d).match(/^@@ /gm)?.length ?? 0;
      }
      const peer = await peerRun(fa, fb);
      if (peer === null) {
        timedOut = true;
        break;
      }
      peerTimes.push(peer.time);
      hunksPeer = peer.hunks;
    }
    const seamTime = median(seamTimes);
    const peerTime = timedOut ? timeout * 1000 : median(peerTimes);
    rows.push(`| ${pair} | ${scale} | ${timedOut ? `> ${timeout} s (stopped)` : ms(peerTime)} | ${ms(seamTime)} | ` +
      `${timedOut ? '> ' : ''}${ratio(peerTime / seamTime)} | ${hunksPeer ?? '—'} / ${hunks} |`);
  }
  console.log(`\nseam.diff against structuredPatch of the npm package diff ${peerVersion} (strings in memory, 3 lines ` +
    `of context; medians of ${runs} rounds at 1M, one round at 16M, each round one structuredPatch and ` +
    `${SEAM_CALLS_PER_ROUND} seam.diff calls, after 5 calls to warm the module)\n`);
  console.log('| pair | size | `diff` structuredPatch | `seam.diff` | speed-up | hunks (peer / seam) |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const row of rows) console.log(row);
}

// ---------------------------------------------------------------------------------------------
// Against the native command
// ---------------------------------------------------------------------------------------------

function threadsWord() {
  // -T 1 where the command takes it (older builds have one thread and no -T)
  const probe = spawnSync(native, ['--diff', '-T', '1', join(top, 'examples/old.txt'), join(top, 'examples/new.txt')]);
  return probe.status === 0 ? ['-T', '1'] : [];
}

function runNative(args, output) {
  const fd = openSync(output, 'w');
  try {
    const start = performance.now();
    const result = spawnSync(native, args, { stdio: ['ignore', fd, 'pipe'] });
    const time = performance.now() - start;
    if (result.status !== 0) throw new Error(`${native} ${args.join(' ')}: status ${result.status}: ${result.stderr}`);
    return time;
  } finally {
    closeSync(fd);
  }
}

function runWasm(operation, first, second, output) {
  const start = performance.now();
  const x = readFileSync(first);
  const y = readFileSync(second);
  const result = seam[operation](x, y);
  writeFileSync(output, result);
  return performance.now() - start;
}

async function nativeTable() {
  if (!existsSync(native)) throw new Error(`no native seam at ${native}: build it in Release, or pass --seam`);
  const threads = threadsWord();
  const out = join(top, 'bench/out/js');
  mkdirSync(out, { recursive: true });
  const cases = [
    ['diff', '16M', 'text-1pct'], ['diff', '16M', 'text-10pct'], ['diff', '16M', 'tree-churn'], ['diff', '16M', 'crlf'],
    ['bdiff', '16M', 'text-1pct'], ['bdiff', '16M', 'random-blocks'], ['bdiff', '16M', 'tar-mix'],
    ['rabdiff', '16M', 'text-1pct'], ['rabdiff', '16M', 'random-blocks'], ['rabdiff', '16M', 'tar-mix'],
    ['bpatch', '16M', 'text-1pct'], ['bpatch', '16M', 'random-blocks'], ['bpatch', '16M', 'tar-mix'],
  ];
  const rows = [];
  for (const [operation, scale, pair] of cases) {
    const [a, b] = corpus(scale, pair);
    let second = b;
    if (operation === 'bpatch') {
      second = join(out, `${pair}.rabdiff`);
      runNative(['--rabdiff', ...threads, a, b], second);
    }
    const nativeOut = join(out, `${operation}-${pair}.native`);
    const wasmOut = join(out, `${operation}-${pair}.wasm`);
    const nativeTimes = [];
    const wasmTimes = [];
    const ratios = [];
    runWasm(operation, a, second, wasmOut); // the module's memory grows once, as in any program
    for (let round = 0; round < runs; round++) {
      progress(`native: ${operation} ${scale} ${pair}, round ${round + 1} of ${runs}`);
      const t = runNative([`--${operation}`, ...threads, a, second], nativeOut);
      const w = runWasm(operation, a, second, wasmOut);
      nativeTimes.push(t);
      wasmTimes.push(w);
      ratios.push(w / t);
    }
    const same = readFileSync(nativeOut).equals(readFileSync(wasmOut));
    if (!same) throw new Error(`${operation} ${pair}: the module's output differs from the command's`);
    const goal = operation === 'diff' ? 2 : 2.5;
    const r = median(ratios);
    rows.push(`| ${operation} | ${pair} | ${scale} | ${ms(median(nativeTimes))} | ${ms(median(wasmTimes))} | ` +
      `${ratio(r)} | ${ratio(Math.min(...ratios))}–${ratio(Math.max(...ratios))} | ≤ ${goal}× ${r <= goal ? 'met' : 'missed'} |`);
  }
  console.log(`\nThe module against the native command${threads.length ? ' at -T 1' : ''} (files read, the call, ` +
    `the result written to a file, on both sides; medians of ${runs} rounds, the ratio the median of the rounds')\n`);
  console.log('| call | pair | size | native `seam` | `seam` module | module / native | least–greatest | goal |');
  console.log('|---|---|---:|---:|---:|---:|---:|---|');
  for (const row of rows) console.log(row);
}

function sizeTable() {
  const wasm = readFileSync(new URL('../dist/seam.wasm', import.meta.url));
  const gzipped = gzipSync(wasm, { level: 9 }).length;
  console.log('\n| the module | bytes | goal |');
  console.log('|---|---:|---|');
  console.log(`| seam.wasm | ${wasm.length.toLocaleString('en-US')} | ≤ 300 KB ${wasm.length <= 300 * 1024 ? 'met' : 'missed'} |`);
  console.log(`| gzipped (-9) | ${gzipped.toLocaleString('en-US')} | ≤ 120 KB ${gzipped <= 120 * 1024 ? 'met' : 'missed'} |`);
}

await seam.init();
console.log(`seam ${seam.version}, Node ${process.version}`);
if (only.includes('size')) sizeTable();
if (only.includes('peer')) await peerTable();
if (only.includes('native')) await nativeTable();
