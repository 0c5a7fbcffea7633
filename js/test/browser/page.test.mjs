// The package in a real browser: headless Chromium (the system's, see tools/chromium.mjs). The
// page loads dist/seam.mjs, compiles the module, and its results must be the bytes that Node's
// run of the same module gives; then the demo page is given two files and must show their diff
// and a delta applied back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as seam from '../../dist/seam.mjs';
import { serve } from '../../tools/serve.mjs';
import { launchChromium } from '../../tools/chromium.mjs';
import { makeText, editText, makeRepetitiveBinary, editBinary } from '../support.mjs';

let server;
let browser;
let base;
const profile = mkdtempSync(join(tmpdir(), 'seam-chromium-'));

before(async () => {
  await seam.init();
  server = await serve(0);
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchChromium(profile);
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(profile, { recursive: true, force: true });
});

async function openPage(path) {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  await page.goto(base + path);
  return { page, problems };
}

const toBase64 = (bytes) => Buffer.from(bytes).toString('base64');
const a = makeText(31, 500);
const b = editText(a, 32, 0.1);
const blob = makeRepetitiveBinary(33, 30000);
const blob2 = editBinary(blob, 34);

test('the page gives the bytes that Node gives, round trips included', async () => {
  const { page, problems } = await openPage('/test/browser/page.html');
  await page.waitForFunction('window.seamReady !== undefined');
  const results = await page.evaluate(async (a, b, blob64, blob264) => {
    await window.seamReady;
    const seam = window.seam;
    const decode = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
    const encode = (bytes) => btoa(Array.from(bytes, (x) => String.fromCharCode(x)).join(''));
    const blob = decode(blob64);
    const blob2 = decode(blob264);
    const d = seam.diff(a, b);
    const r = seam.patch(a, d);
    const back = seam.patch(b, d, { reverse: true });
    const deltas = [seam.bdiff(blob, blob2), seam.bdiff(blob, blob2, { blockSize: 64 }), seam.rabdiff(blob, blob2),
      seam.rabdiff(blob, blob2, { checked: true }), seam.rabdiff(blob, blob2, { compress: true, level: 2 })];
    const names = [];
    for (const bad of [() => seam.patch(a, '@@ x\n'), () => seam.bpatch('abcd', seam.rabdiff('abc', 'abcabc')),
      () => seam.bpatch(blob, deltas[0].subarray(0, 3)), () => seam.diff('\uD800', ''),
      () => seam.text(Uint8Array.of(0xff)), () => seam.rabdiff(blob, blob2, { compress: true, level: 9 })]) {
      try {
        bad();
        names.push('none');
      } catch (error) {
        names.push(error.name);
      }
    }
    const worker = await seam.SeamWorker.open();
    const fromWorker = await worker.diff(a, b);
    let workerError = 'none';
    try {
      await worker.bpatch('abcd', seam.rabdiff('abc', 'abcabc'));
    } catch (error) {
      workerError = error instanceof seam.SourceMismatchError ? 'SourceMismatchError' : String(error);
    }
    worker.terminate();
    return {
      diff: encode(d), patched: seam.text(r.patched), counts: [r.applied, r.inexact, r.rejected, r.alreadyApplied],
      reversed: seam.text(back.patched), deltas: deltas.map(encode),
      targets: deltas.map((delta) => encode(seam.bpatch(blob, delta))),
      checkedOnly: encode(seam.bpatch(blob, deltas[3], { checkedOnly: true })), names, worker: encode(fromWorker), workerError,
      version: seam.version,
    };
  }, a, b, toBase64(blob), toBase64(blob2));
  assert.equal(results.diff, toBase64(seam.diff(a, b)));
  assert.equal(results.patched, b);
  const counts = seam.patch(a, seam.diff(a, b));
  assert.deepEqual(results.counts, [counts.applied, counts.inexact, counts.rejected, counts.alreadyApplied]);
  assert.ok(counts.applied > 1 && counts.inexact + counts.rejected + counts.alreadyApplied === 0);
  assert.equal(results.reversed, a);
  assert.deepEqual(results.deltas, [seam.bdiff(blob, blob2), seam.bdiff(blob, blob2, { blockSize: 64 }),
    seam.rabdiff(blob, blob2), seam.rabdiff(blob, blob2, { checked: true }),
    seam.rabdiff(blob, blob2, { compress: true, level: 2 })].map(toBase64));
  assert.deepEqual(results.targets, [0, 1, 2, 3, 4].map(() => toBase64(blob2)));
  assert.equal(results.checkedOnly, toBase64(blob2));
  assert.deepEqual(results.names, ['MalformedPatchError', 'SourceMismatchError', 'MalformedDeltaError', 'TypeError', 'TypeError',
    'RangeError']);
  assert.equal(results.worker, results.diff);
  assert.equal(results.workerError, 'SourceMismatchError');
  assert.equal(results.version, seam.version);
  assert.deepEqual(problems, []);
  await page.close();
});

test('a worker that fails to open is stopped; calls after terminate() are refused', async () => {
  const { page, problems } = await openPage('/test/browser/page.html');
  await page.waitForFunction('window.seamReady !== undefined');
  const results = await page.evaluate(async () => {
    await window.seamReady;
    const { SeamWorker } = window.seam;
    const outcome = (promise) => promise.then(() => 'resolved', (error) => `rejected: ${error.name}`);
    const failed = [await outcome(SeamWorker.open({ wasm: '/dist/no-such.wasm' })),
      await outcome(SeamWorker.open({ workerUrl: '/dist/no-such-worker.mjs' }))];
    const worker = await SeamWorker.open();
    const calls = [await outcome(worker.diff(() => 'a function', 'x')), await outcome(worker.diff('a\n', 'b\n'))];
    const inFlight = outcome(worker.diff('a\n', 'b\n'));
    worker.terminate();
    calls.push(await inFlight, await outcome(worker.diff('a\n', 'b\n')));
    return { failed, calls, pending: worker.pending.size };
  });
  assert.deepEqual(results, {
    failed: ['rejected: Error', 'rejected: Error'],
    calls: ['rejected: DataCloneError', 'resolved', 'rejected: Error', 'rejected: Error'],
    pending: 0,
  });
  // the workers of the failed opens, and the one terminated, are gone
  for (let wait = 0; page.workers().length > 0 && wait < 100; wait++) await new Promise((go) => setTimeout(go, 100));
  assert.deepEqual(page.workers().map((worker) => worker.url()), []);
  assert.deepEqual(problems.filter((problem) => !problem.includes('no-such')), []);
  await page.close();
});

test('the demo page shows the diff of two chosen files and applies their delta back', async () => {
  const files = mkdtempSync(join(tmpdir(), 'seam-demo-'));
  try {
    const old = join(files, 'old.txt');
    const neu = join(files, 'new.txt');
    writeFileSync(old, a);
    writeFileSync(neu, b);
    const { page, problems } = await openPage('/demo/');
    await page.waitForFunction('document.body.dataset.state === "ready"');
    await (await page.$('#file-a')).uploadFile(old);
    await (await page.$('#file-b')).uploadFile(neu);
    await page.waitForFunction('document.body.dataset.state === "done"', { timeout: 20000 });
    const shown = await page.evaluate(() => ({
      lines: [...document.querySelectorAll('#diff span')].map((s) => [s.className, s.textContent]),
      check: document.getElementById('check').textContent,
      sizes: ['size-a', 'size-b', 'size-diff', 'size-delta', 'size-target', 'size-compressed', 'size-compressed-target']
        .map((id) => document.getElementById(id).textContent),
      times: ['time-diff', 'time-delta', 'time-bpatch', 'time-compressed', 'time-compressed-bpatch']
        .map((id) => document.getElementById(id).textContent),
    }));
    const diffText = seam.text(seam.diff(a, b));
    assert.deepEqual(shown.lines.map(([, line]) => line), diffText.split('\n').slice(0, -1));
    for (const [kind, line] of shown.lines) {
      assert.equal(kind, { '+': 'add', '-': 'del', '@': 'hunk' }[line[0]] ?? '', line);
    }
    assert.equal(shown.check, 'identical');
    const grouped = (n) => n.toLocaleString('en-US');
    assert.deepEqual(shown.sizes, [Buffer.byteLength(a), Buffer.byteLength(b), Buffer.byteLength(diffText),
      seam.rabdiff(a, b).length, Buffer.byteLength(b), seam.rabdiff(a, b, { compress: true }).length,
      Buffer.byteLength(b)].map(grouped));
    for (const time of shown.times) assert.match(time, /^\d+\.\d ms$/);
    // The choice of how to compare, and the function lines, show the diff they make.
    await page.evaluate(() => {
      document.body.dataset.state = 'chosen';
      document.getElementById('mode').value = 'readable';
      document.getElementById('show-function').checked = true;
      document.getElementById('mode').dispatchEvent(new Event('change'));
    });
    await page.waitForFunction('document.body.dataset.state === "done"', { timeout: 20000 });
    const readable = await page.evaluate(() => [...document.querySelectorAll('#diff span')].map((s) => s.textContent));
    assert.deepEqual(readable,
      seam.text(seam.diff(a, b, { readable: true, showFunction: true })).split('\n').slice(0, -1));
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    rmSync(files, { recursive: true, force: true });
  }
});
