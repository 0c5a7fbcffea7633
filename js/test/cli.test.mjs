// Every function against the seam command, byte for byte, on the repository's examples and on
// generated pairs; reverse and ignore-blanks patching against the Python module, which has them.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as seam from '../dist/seam.mjs';
import {
  top, requireTools, runCli, pythonPatch, makeText, editText, makeBinary, makeRepetitiveBinary,
  editBinary, bytes,
} from './support.mjs';

const example = (name) => readFileSync(join(top, 'examples', name));
const text = makeText(1, 400);
const crlfText = makeText(2, 300, '\r\n');
const blob = makeRepetitiveBinary(3, 60000);

// [name, a, b]: text pairs first, then binary ones.
const textPairs = [
  ['examples old/new', example('old.txt'), example('new.txt')],
  ['examples old/mine', example('old.txt'), example('mine.txt')],
  ['text with edits', text, editText(text, 4, 0.1)],
  ['text with many edits', text, editText(text, 5, 0.6)],
  ['CRLF text', crlfText, editText(crlfText, 6, 0.1, '\r\n')],
  ['CRLF against LF', crlfText, crlfText.replaceAll('\r\n', '\n')],
  ['no final newline', text.slice(0, -1), editText(text, 7, 0.05).slice(0, -1)],
  ['newline added at the end', text.slice(0, -1), text],
  ['empty to text', '', text],
  ['text to empty', text, ''],
  ['both empty', '', ''],
  ['equal', text, text],
  ['unicode', 'grüße\nκόσμε\n日本語\n🙂\n', 'grüße\nκόσμε!\n日本語\n🙂🙂\n'],
];
const binaryPairs = [
  ['random bytes', makeBinary(8, 5000), editBinary(makeBinary(8, 5000), 9)],
  ['repetitive binary', blob, editBinary(blob, 10)],
  ['binary to empty', blob, new Uint8Array(0)],
  ['empty to binary', new Uint8Array(0), blob],
];
const allPairs = [...textPairs, ...binaryPairs];

before(async () => {
  requireTools();
  await seam.init();
});

test('diff gives the bytes of seam --diff', () => {
  for (const [name, a, b] of allPairs) {
    for (const context of [0, 3, 10]) {
      const expected = runCli('--diff', '-C', String(context), bytes(a), bytes(b));
      assert.ok(expected.status === 0, `${name}: seam --diff failed`);
      assert.deepEqual(bytes(seam.diff(a, b, { context })), expected.stdout, `${name}, -C ${context}`);
    }
  }
});

test('minimal, readable and showFunction give the bytes of --minimal, --readable and --show-function', () => {
  const modes = [
    [{ minimal: true }, ['--minimal']],
    [{ readable: true }, ['--readable']],
    [{ showFunction: true }, ['--show-function']],
    [{ readable: true, showFunction: true, context: 1 }, ['--readable', '--show-function', '-C', '1']],
    [{ minimal: true, showFunction: true }, ['--minimal', '--show-function']],
  ];
  const pairs = [...textPairs,
    ['examples options', example('options_old.js'), example('options_new.js')]];
  for (const [name, a, b] of pairs) {
    for (const [opts, words] of modes) {
      const expected = runCli('--diff', ...words, bytes(a), bytes(b));
      assert.ok(expected.status === 0, `${name}: seam --diff ${words.join(' ')} failed`);
      const d = seam.diff(a, b, opts);
      assert.deepEqual(bytes(d), expected.stdout, `${name}, ${words.join(' ')}`);
      assert.deepEqual(bytes(seam.patch(a, d).patched), bytes(b), `${name}, ${words.join(' ')}`);
    }
  }
  assert.throws(() => seam.diff('a\n', 'b\n', { minimal: true, readable: true }), TypeError);
  assert.throws(() => seam.diff('a\n', 'b\n', { readable: 'false' }), TypeError);
});

// The patches applied: each pair's own diff, a diff of -C 1 to an original edited since, and
// the README's example of a hunk that no longer fits.
function patchCases() {
  const cases = [];
  for (const [name, a, b] of textPairs) {
    cases.push([`${name}: own diff`, a, seam.diff(a, b)]);
    cases.push([`${name}: diff applied twice`, b, seam.diff(a, b)]);
  }
  const edited = editText(text, 11, 0.05);
  cases.push(['text edited since', edited, seam.diff(text, editText(text, 4, 0.1), { context: 1 })]);
  cases.push(['README rejects', example('mine.txt'),
    seam.diff(example('old.txt'), example('new.txt'), { context: 2 })]);
  return cases;
}

// The command's standard error as the module gives its rejects (bare hunks), and the words the
// command adds: one after each header's closing @@, and a closing line of counts after an empty
// line.
function splitNotes(stderr) {
  const text = stderr.toString('latin1');
  const end = text.lastIndexOf('\n\nseam: ');
  if (end < 0) return { rejects: stderr, notes: [], closing: '' };
  const notes = [];
  const body = text.slice(0, end + 1).replace(/^(@@ .* @@) (rejected|already applied)$/gm, (_, header, note) => {
    notes.push(note);
    return header;
  });
  return { rejects: Buffer.from(body, 'latin1'), notes, closing: text.slice(end + 2) };
}

test('patch gives the bytes, rejects and status of seam --patch', () => {
  let rejectedSomewhere = false;
  for (const [name, original, patchText] of patchCases()) {
    const expected = runCli('--patch', bytes(original), bytes(patchText));
    const result = seam.patch(original, patchText);
    assert.deepEqual(bytes(result.patched), expected.stdout, `${name}: patched`);
    const { rejects, notes, closing } = splitNotes(expected.stderr);
    assert.deepEqual(bytes(result.rejects), rejects, `${name}: rejects`);
    assert.equal(notes.filter((n) => n === 'rejected').length, result.rejected, `${name}: notes`);
    assert.equal(notes.filter((n) => n === 'already applied').length, result.alreadyApplied, `${name}: notes`);
    if (notes.length > 0) {
      const counts = `${result.applied} applied, ${result.inexact} inexact, ${result.rejected} rejected, ` +
        `${result.alreadyApplied} already applied\n`;
      // When every hunk is there already, a hint that names -R follows the counts.
      const line = closing.replace(/; the patch may have been applied before, .*\n$/, '\n');
      assert.ok(line.startsWith('seam: ') && line.endsWith(counts), `${name}: closing line ${closing}`);
    }
    const incomplete = result.rejected + result.alreadyApplied > 0;
    assert.equal(expected.status, incomplete ? 7 : 0, `${name}: status`);
    rejectedSomewhere ||= incomplete;
  }
  assert.ok(rejectedSomewhere, 'some case rejects a hunk');
});

test('reverse and ignore-blanks patching give the Python module\'s results', () => {
  const cases = [];
  for (const [name, a, b] of textPairs) {
    const forward = seam.diff(a, b);
    cases.push({ name: `${name}: reverse`, original: b, patch: forward, reverse: true });
    const blanks = bytes(a).toString('latin1').replace(/^(.*)$/gm, (line) => (line.length % 2 ? `  ${line}\t` : line));
    cases.push({ name: `${name}: ignore blanks`, original: Buffer.from(blanks, 'latin1'), patch: forward, ignoreBlanks: true });
    cases.push({ name: `${name}: both`, original: b, patch: forward, reverse: true, ignoreBlanks: true });
  }
  const expected = pythonPatch(cases);
  cases.forEach((c, i) => {
    const result = seam.patch(c.original, c.patch, { reverse: c.reverse, ignoreBlanks: c.ignoreBlanks });
    assert.deepEqual({ ...result, patched: bytes(result.patched), rejects: bytes(result.rejects) }, expected[i], c.name);
  });
});

test('patch gives the line ends of seam --patch, with -R and -l too', () => {
  const crlf = (t) => Buffer.from(bytes(t).toString('latin1').replaceAll('\n', '\r\n'), 'latin1');
  const edited = editText(text, 12, 0.1);
  const lfPatch = bytes(seam.diff(text, edited, { context: 2 }));
  const crlfPatch = crlf(lfPatch);
  const mixed = Buffer.concat([crlf(bytes(text).subarray(0, 40)), bytes(text).subarray(40)]);
  const cases = [
    [text, crlfPatch, false, bytes(edited)], [crlf(text), lfPatch, false, crlf(edited)],
    [edited, crlfPatch, true, bytes(text)], [crlf(edited), lfPatch, true, crlf(text)],
    [mixed, lfPatch, false, null], [mixed, crlfPatch, false, null],
  ];
  for (const [original, patchText, reverse, wanted] of cases) {
    for (const ignoreBlanks of [false, true]) {
      const options = [...(reverse ? ['-R'] : []), ...(ignoreBlanks ? ['-l'] : [])];
      const expected = runCli('--patch', ...options, bytes(original), patchText);
      const result = seam.patch(original, patchText, { reverse, ignoreBlanks });
      assert.deepEqual(bytes(result.patched), expected.stdout, `--patch ${options.join(' ')}`);
      if (wanted !== null) {
        assert.equal(expected.status, 0);
        assert.deepEqual(expected.stdout, wanted);
      }
    }
  }
});

test('bdiff and rabdiff give the deltas of the command, bpatch its targets', () => {
  for (const [name, a, b] of allPairs) {
    for (const [command, make, args] of [
      ['--bdiff', () => seam.bdiff(a, b), []],
      ['--bdiff', () => seam.bdiff(a, b, { blockSize: 64 }), ['-B', '64']],
      ['--rabdiff', () => seam.rabdiff(a, b), []],
    ]) {
      const expected = runCli(command, ...args, bytes(a), bytes(b));
      assert.equal(expected.status, 0, `${name}: seam ${command} failed`);
      const delta = make();
      assert.deepEqual(bytes(delta), expected.stdout, `${name}: ${command} ${args.join(' ')}`);
      const target = runCli('--bpatch', bytes(a), expected.stdout);
      assert.deepEqual(bytes(seam.bpatch(a, delta)), target.stdout, `${name}: --bpatch`);
      assert.deepEqual(bytes(seam.bpatch(a, delta)), bytes(b), `${name}: round trip`);
    }
  }
  const delta = example('old-to-new.delta');
  assert.deepEqual(bytes(seam.bpatch(example('old.txt'), delta)), example('new.txt'));
});

test('the checked form: the deltas of --checked, the targets of --checked-only', () => {
  for (const [name, a, b] of allPairs) {
    for (const [command, make] of [['--bdiff', () => seam.bdiff(a, b, { checked: true })],
      ['--rabdiff', () => seam.rabdiff(a, b, { checked: true })]]) {
      const expected = runCli(command, '--checked', bytes(a), bytes(b));
      assert.equal(expected.status, 0, `${name}: seam ${command} --checked failed`);
      const delta = make();
      assert.deepEqual(bytes(delta), expected.stdout, `${name}: ${command} --checked`);
      assert.equal(bytes(delta).subarray(0, 4).toString('latin1'), 'SEAM');
      assert.deepEqual(bytes(seam.bpatch(a, delta, { checkedOnly: true })), bytes(b), `${name}: round trip`);
    }
  }
  const plain = seam.rabdiff(text, editText(text, 14, 0.1));
  assert.equal(runCli('--bpatch', '--checked-only', bytes(text), bytes(plain)).status, 5);
  assert.throws(() => seam.bpatch(text, plain, { checkedOnly: true }),
    (error) => error.constructor === seam.DeltaError && error.code === 'UNCHECKED_DELTA');
  const damaged = seam.rabdiff(text, editText(text, 14, 0.1), { checked: true });
  damaged[damaged.length - 2] ^= 1; // a byte near its end
  assert.equal(runCli('--bpatch', bytes(text), bytes(damaged)).status, 5);
  assert.throws(() => seam.bpatch(text, damaged),
    (error) => error.constructor === seam.DeltaError && error.code === 'DAMAGED_DELTA');
});

test('the compressed form: each side applies the other\'s deltas, at every level', () => {
  // The engine's zstd is another release than the command's, so the bytes of a delta may differ
  // at the same level; each applies with the other, and reads the command's higher levels.
  const pairs = [...binaryPairs, textPairs[2], textPairs[3], textPairs[8], textPairs[10]];
  for (const [name, a, b] of pairs) {
    for (const [command, make] of [['--bdiff', (o) => seam.bdiff(a, b, o)], ['--rabdiff', (o) => seam.rabdiff(a, b, o)]]) {
      for (const level of [1, 2, 3, 4, 5]) {
        const delta = make({ compress: true, level });
        const applied = runCli('--bpatch', '--checked-only', bytes(a), bytes(delta));
        assert.equal(applied.status, 0, `${name}: ${command} level ${level} in JS, --bpatch: ${applied.stderr}`);
        assert.deepEqual(applied.stdout, bytes(b), `${name}: ${command} level ${level} in JS, --bpatch`);
      }
      for (const level of [1, 2, 3, 4, 5, 6, 7, 8, 9]) {
        const made = runCli(command, '--compress', '--level', String(level), bytes(a), bytes(b));
        assert.equal(made.status, 0, `${name}: ${command} --compress --level ${level}`);
        assert.deepEqual(bytes(seam.bpatch(a, made.stdout, { checkedOnly: true })), bytes(b),
          `${name}: ${command} --compress --level ${level}, applied in JS`);
      }
    }
  }
  // damage that the command refuses (status 5) JavaScript refuses too
  const delta = seam.rabdiff(text, editText(text, 15, 0.1), { compress: true });
  for (const [what, bad] of [['a byte flipped', Uint8Array.from(delta, (x, i) => (i === 70 ? x ^ 4 : x))],
    ['cut short', delta.subarray(0, delta.length - 1)]]) {
    assert.equal(runCli('--bpatch', bytes(text), bytes(bad)).status, 5, what);
    assert.throws(() => seam.bpatch(text, bad), seam.DeltaError, what);
  }
});

test('bpatch refuses what the command refuses', () => {
  const delta = seam.rabdiff(text, editText(text, 12, 0.1));
  for (const [name, source, bad] of [
    ['another source', editText(text, 13, 0.1), delta],
    ['cut short', text, delta.subarray(0, delta.length - 3)],
    ['short header', text, delta.subarray(0, 5)],
  ]) {
    assert.equal(runCli('--bpatch', bytes(source), bytes(bad)).status, 5, name);
    assert.throws(() => seam.bpatch(source, bad), seam.DeltaError, name);
  }
});
