// The JavaScript benchmark: seam's WebAssembly engine against the npm package `diff` (its
// structuredPatch, the text diff most JavaScript projects use) and against the native command.
//
//   node bench/run.mjs [--runs N] [--timeout SECONDS] [--seam PATH] [--only peer,native,size]
//   node bench/run.mjs --only large --pair OLD,NEW [--runs N]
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
// - large: one large pair given by --pair (bench/make_pair.mjs makes one of two releases of real
//   sources): `seam --diff -T 1`, seam.diff in this process (both files read, the call, the result
//   written, the first call after init() apart) and SeamWorker.diff in headless Chromium (the
//   inputs already in the page; the call's time includes their copy to the worker and the
//   result's way back), rounds taking turns; every output must be the command's bytes.
import { spawnSync, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, openSync, closeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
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

// ---------------------------------------------------------------------------------------------
// A large pair: the command, Node, and the worker in Chromium
// ---------------------------------------------------------------------------------------------

// A page in headless Chromium with the pair in memory and a SeamWorker open: diff() runs one
// worker.diff call and gives its time and the SHA-256 of the result.
async function chromiumPage(a, b) {
  const { serve } = await import('../tools/serve.mjs');
  const { launchChromium } = await import('../tools/chromium.mjs');
  const profile = mkdtempSync(join(tmpdir(), 'seam-bench-chromium-'));
  const server = await serve(0, { '/pair/a': a, '/pair/b': b });
  const browser = await launchChromium(profile, { protocolTimeout: timeout * 1000 });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/test/browser/page.html`);
  await page.evaluate(async () => {
    const seam = await import('/dist/seam.mjs');
    const load = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
    window.pair = [await load('/pair/a'), await load('/pair/b')];
    window.worker = await seam.SeamWorker.open();
  });
  return {
    diff: () => page.evaluate(async () => {
      const start = performance.now();
      const result = await window.worker.diff(...window.pair);
      const time = performance.now() - start;
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', result));
      return { time, sha256: Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('') };
    }),
    close: async () => {
      await browser.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function largeTable() {
  const pair = option('--pair', '').split(',');
  if (pair.length !== 2 || !pair.every((f) => existsSync(f))) {
    throw new Error('--only large needs --pair OLD,NEW, two files (node bench/make_pair.mjs makes them)');
  }
  if (!existsSync(native)) throw new Error(`no native seam at ${native}: build it in Release, or pass --seam`);
  const [a, b] = pair;
  const threads = threadsWord();
  const out = join(top, 'bench/out/js');
  mkdirSync(out, { recursive: true });
  const nativeOut = join(out, 'large.native');
  const wasmOut = join(out, 'large.wasm');
  const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
  const browser = await chromiumPage(a, b);
  const times = { native: [], node: [], chromium: [] };
  let first = null;
  try {
    for (let round = 0; round < runs; round++) {
      progress(`large: round ${round + 1} of ${runs}`);
      times.native.push(runNative(['--diff', ...threads, a, b], nativeOut));
      const t = runWasm('diff', a, b, wasmOut);
      if (first === null) first = t;
      else times.node.push(t);
      const expected = sha256(nativeOut);
      if (sha256(wasmOut) !== expected) throw new Error('large: the module\'s diff differs from the command\'s');
      const page = await browser.diff();
      if (page.sha256 !== expected) throw new Error('large: the worker\'s diff in Chromium differs from the command\'s');
      times.chromium.push(page.time);
    }
  } finally {
    await browser.close();
  }
  const base = median(times.native);
  const size = (file) => `${(readFileSync(file).length / 1e6).toFixed(1)} MB`;
  console.log(`\nA large pair: ${a} (${size(a)}) to ${b} (${size(b)}), a diff of ${size(nativeOut)}; ` +
    `medians of ${runs} rounds (Node: the rounds after the first call)\n`);
  console.log('| run | time | against the command | least–greatest |');
  console.log('|---|---:|---:|---:|');
  console.log(`| \`seam --diff${threads.length ? ' -T 1' : ''}\` | ${ms(base)} | 1× | ${ms(Math.min(...times.native))}–${ms(Math.max(...times.native))} |`);
  const row = (label, list) => console.log(`| ${label} | ${ms(median(list))} | ${ratio(median(list) / base)} | ` +
    `${ms(Math.min(...list))}–${ms(Math.max(...list))} |`);
  console.log(`| Node, the first call | ${ms(first)} | ${ratio(first / base)} | — |`);
  if (times.node.length > 0) row('Node, \`seam.diff\`', times.node);
  row('Chromium, \`SeamWorker.diff\`', times.chromium);
}

async function sizeTable() {
  const { wasmFigures } = await import('../tools/wasm-size.mjs');
  const { bytes, gzipped } = wasmFigures();
  console.log('\n| the module | bytes | goal |');
  console.log('|---|---:|---|');
  // zstd inside, for the compressed delta form
  console.log(`| seam.wasm, zstd inside | ${bytes.toLocaleString('en-US')} | ≤ 400 KB ${bytes <= 400000 ? 'met' : 'missed'} |`);
  console.log(`| gzipped (-9) | ${gzipped.toLocaleString('en-US')} | ≤ 160 KB ${gzipped <= 160000 ? 'met' : 'missed'} |`);
}

await seam.init();
console.log(`seam ${seam.version}, Node ${process.version}`);
if (only.includes('size')) await sizeTable();
if (only.includes('peer')) await peerTable();
if (only.includes('native')) await nativeTable();
if (only.includes('large')) await largeTable();
