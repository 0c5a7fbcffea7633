// Makes a large pair of real sources for the benchmark's `large` table: two releases of a tree,
// each written as one file, its text files in the order of their paths, each after a
// "==== path ====" line (files that hold a NUL byte are left out).
//
//   node bench/make_pair.mjs OLD NEW OUT_PREFIX     writes OUT_PREFIX.a and OUT_PREFIX.b
//
// OLD and NEW are folders, or npm packages as npm:NAME@VERSION (fetched with npm pack), e.g.
//   node bench/make_pair.mjs ~/.pyenv/versions/3.11.7/lib/python3.11 \
//       ~/.pyenv/versions/3.12.1/lib/python3.12 /tmp/python
//   node bench/make_pair.mjs npm:typescript@4.8.4 npm:typescript@4.9.5 /tmp/typescript
// Folders named __pycache__ or site-packages are skipped.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SKIPPED = new Set(['__pycache__', 'site-packages', 'node_modules', '.git']);

function files(root, prefix = '') {
  const out = [];
  for (const entry of readdirSync(join(root, prefix), { withFileTypes: true })) {
    const path = prefix === '' ? entry.name : `${prefix}/${entry.name}`;
    if (entry.isDirectory() && !SKIPPED.has(entry.name)) out.push(...files(root, path));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

function tree(root) {
  const parts = [];
  const paths = files(root).sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  for (const path of paths) {
    const body = readFileSync(join(root, path));
    if (body.includes(0)) continue;
    parts.push(Buffer.from(`==== ${path} ====\n`), body);
  }
  return Buffer.concat(parts);
}

function folderOf(operand, scratch) {
  if (!operand.startsWith('npm:')) return operand;
  const packageAtVersion = operand.slice(4);
  const where = mkdtempSync(join(scratch, 'pack-'));
  const tarball = execFileSync('npm', ['pack', '--silent', '--pack-destination', where, packageAtVersion], { encoding: 'utf8' }).trim().split('\n').pop();
  execFileSync('tar', ['xzf', join(where, tarball), '-C', where]);
  return join(where, 'package');
}

const [older, newer, prefix] = process.argv.slice(2);
if (!prefix) {
  console.error('usage: node bench/make_pair.mjs OLD NEW OUT_PREFIX (folders, or npm:NAME@VERSION)');
  process.exit(2);
}
const scratch = mkdtempSync(join(tmpdir(), 'seam-pair-'));
try {
  for (const [operand, suffix] of [[older, '.a'], [newer, '.b']]) {
    const bytes = tree(folderOf(operand, scratch));
    writeFileSync(prefix + suffix, bytes);
    console.log(`${prefix}${suffix}: ${bytes.length.toLocaleString('en-US')} bytes from ${operand}`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
