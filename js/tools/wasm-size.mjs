// The figures of dist/seam.wasm that README.md quotes: its bytes, and its bytes gzipped at -9.
// npm run build prints them (tools/assemble.mjs), and so does the benchmark.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';

export function wasmFigures() {
  const wasm = readFileSync(new URL('../dist/seam.wasm', import.meta.url));
  return { bytes: wasm.length, gzipped: gzipSync(wasm, { level: 9 }).length };
}

const grouped = (n) => n.toLocaleString('en-US');
const kilobytes = (n) => `${Math.round(n / 1000)} KB`;

export function describeWasm({ bytes, gzipped } = wasmFigures()) {
  return `dist/seam.wasm: ${grouped(bytes)} bytes (${kilobytes(bytes)}), ${grouped(gzipped)} gzipped -9 (${kilobytes(gzipped)})`;
}
