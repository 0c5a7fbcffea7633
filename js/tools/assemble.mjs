// Writes the JavaScript side of dist/: the ES module seam.mjs and the CommonJS module seam.cjs
// from src/core.js, the worker script, and the type declarations for both. The version comes
// from include/seam.h and must agree with package.json. Then prints the .wasm's size and its
// size gzipped, the figures README.md quotes.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describeWasm } from './wasm-size.mjs';

const js = fileURLToPath(new URL('..', import.meta.url));
const header = readFileSync(new URL('../../include/seam.h', import.meta.url), 'utf8');
const version = /#define SEAM_VERSION_STRING "([^"]+)"/.exec(header)?.[1];
if (!version) throw new Error('include/seam.h states no SEAM_VERSION_STRING');
const pkg = JSON.parse(readFileSync(js + 'package.json', 'utf8'));
if (pkg.version !== version) {
  throw new Error(`include/seam.h states version ${version}, package.json ${pkg.version}: change both together`);
}

const core = readFileSync(js + 'src/core.js', 'utf8').replace('@SEAM_VERSION@', version);
const names = /^\/\/ @EXPORTS@ (.*)$/m.exec(core)[1].trim().split(/\s+/);
const body = core.replace(/^\/\/ @EXPORTS@ .*$/m, '');
const banner = `// seam ${version}: text diffs, text patches and binary deltas, on a WebAssembly engine.\n`;

const esm = banner +
  "const defaultWasm = () => new URL('./seam.wasm', import.meta.url);\n" +
  "const workerScript = () => new URL('./worker.mjs', import.meta.url);\n" +
  body + `export { ${names.join(', ')} };\n`;
const cjs = banner + "'use strict';\n" +
  "const defaultWasm = () => require('node:url').pathToFileURL(require('node:path').join(__dirname, 'seam.wasm'));\n" +
  "const workerScript = () => require('node:url').pathToFileURL(require('node:path').join(__dirname, 'worker.mjs'));\n" +
  body + `module.exports = { ${names.join(', ')} };\n`;

mkdirSync(js + 'dist', { recursive: true });
writeFileSync(js + 'dist/seam.mjs', esm);
writeFileSync(js + 'dist/seam.cjs', cjs);
copyFileSync(js + 'src/worker.mjs', js + 'dist/worker.mjs');
const types = readFileSync(js + 'types/seam.d.ts', 'utf8');
writeFileSync(js + 'dist/seam.d.ts', types);
writeFileSync(js + 'dist/seam.d.cts', types);
console.log(`dist/: seam.mjs, seam.cjs, worker.mjs, seam.d.ts, seam.d.cts (version ${version})`);
if (existsSync(js + 'dist/seam.wasm')) console.log(describeWasm());
