// Headless Chromium from the system (found on PATH, or named by CHROMIUM), driven through its
// DevTools protocol by puppeteer-core: for the browser test and the benchmark.
import { execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this name
    }
  }
  throw new Error('no chromium on PATH (apt-get install chromium), or set CHROMIUM');
}

// A browser with its profile in the folder given; more puppeteer launch options may be added.
export function launchChromium(profile, options = {}) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: chromium(), headless: true, args, userDataDir: profile, ...options });
}
