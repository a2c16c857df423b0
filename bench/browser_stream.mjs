// The browser row of wsc_bench: headless Chromium opens one session and counts the terminal
// bytes of every message in the page, with no terminal emulator behind them, until the server
// closes the stream.
//
//   node bench/browser_stream.mjs
//
// Chromium starts first (seconds on a busy machine, longer than a fresh server waits idle), then
// the script prints "ready" and reads the server's port from its standard input. It prints
// "BYTES SECONDS" (seconds from creating the WebSocket to its close event, measured in the page).
// Exit status 77: Chromium or playwright-core is not installed here.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SKIP = 77;

const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  console.error(`no Chromium at ${chromiumPath}`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('npm package playwright-core is not installed (npm ci)');
  process.exit(SKIP);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'wsc-bench-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows'],
  });
  const page = await context.newPage();
  console.log('ready');
  const input = readline.createInterface({ input: process.stdin });
  const port = Number((await input[Symbol.asyncIterator]().next()).value);
  input.close();  // an open standard input would keep node running after the result
  if (!Number.isInteger(port) || port <= 0) throw new Error('no port on standard input');
  const result = await page.evaluate((url) => new Promise((resolve, reject) => {
    let bytes = 0;
    const start = performance.now();
    const ws = new WebSocket(url);
    ws.onopen = () => {
      // The browser always offers compression and the server always accepts it.
      if (!ws.extensions.includes('permessage-deflate')) reject(new Error(`extensions: "${ws.extensions}"`));
    };
    // The output is ASCII text, so a message's length is its count of terminal bytes; the
    // bench compares the total with the terminal's own count.
    ws.onmessage = (e) => { bytes += e.data.length; };
    ws.onerror = () => reject(new Error('WebSocket error'));
    ws.onclose = () => resolve({ bytes, seconds: (performance.now() - start) / 1000 });
  }), `ws://127.0.0.1:${port}/ws`);
  console.log(`${result.bytes} ${result.seconds}`);
} finally {
  await context?.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
