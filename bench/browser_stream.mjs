// The browser row of wsc_bench: headless Chromium opens one session on the server given by
// --port and counts the terminal bytes of every message in the page, with no terminal
// emulator behind them, until the server closes the stream.
//
//   node bench/browser_stream.mjs --port P
//
// Prints "BYTES SECONDS" (seconds from creating the WebSocket to its close event, measured in
// the page). Exit status 77: Chromium or playwright-core is not installed here.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: browser_stream.mjs --port P');
  process.exit(2);
}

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
