// The browser row of wsc_bench: headless Chromium opens sessions one after the other in one
// page and counts the terminal bytes of every message, with no terminal emulator behind them,
// until the server closes the stream. Chromium is driven over the DevTools protocol alone
// (tests/harness/bare.mjs): Playwright would have it report every frame, which on a fast stream
// costs more than the page's own work.
//
//   node bench/browser_stream.mjs
//
// Chromium starts first (seconds on a busy machine, longer than a fresh server waits idle), then
// the script prints "ready" and reads lines "PORT PROTOCOL" from its standard input, one per
// session, until it ends. PROTOCOL is "plain" (the page offers no subprotocol and counts the
// text of each message) or "v2" (it offers wsconsole.v2, counts the payload of each "o"
// message and acknowledges it as the bundled page does, and checks the end message). For each
// it prints "BYTES SECONDS" (seconds from creating the WebSocket to its close event, measured in
// the page). Exit status 77: Chromium or an npm package the harness needs is not installed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// The window the page asks for under v2: its ceiling, as a page whose terminal parses fast
// would (there is no terminal here).
const WINDOW = 4 << 20;

// Runs in the page: one session read to its end.
function readSession({ url, v2, window }) {
  return new Promise((resolve, reject) => {
    let bytes = 0;
    let acked = 0;
    let ending = null;
    let ackQueued = false;
    const start = performance.now();
    const ws = v2 ? new WebSocket(url, ['wsconsole.v2']) : new WebSocket(url);
    const broken = (why) => {
      reject(new Error(why));
      ws.close();
    };
    ws.binaryType = 'arraybuffer';
    const acknowledge = () => {
      ackQueued = false;
      if (bytes > acked && ws.readyState === WebSocket.OPEN) {
        acked = bytes;
        ws.send(`a${bytes}`);
      }
    };
    ws.onopen = () => {
      // The browser always offers compression and the server always accepts it.
      if (!ws.extensions.includes('permessage-deflate')) broken(`extensions: "${ws.extensions}"`);
      if (ws.protocol !== (v2 ? 'wsconsole.v2' : '')) broken(`protocol: "${ws.protocol}"`);
      if (v2) ws.send(`w${window}`);
    };
    ws.onmessage = v2 ? (e) => {
      if (!(e.data instanceof ArrayBuffer)) return broken('a text message under wsconsole.v2');
      const message = new Uint8Array(e.data);
      if (message.length === 0) return broken('a message without a type byte');
      if (ending !== null) return broken('a message after the end message');
      if (message[0] === 0x6f) {  // "o"
        if (message.length === 1 || message.length > 65537) return broken(`output message of ${message.length} bytes`);
        bytes += message.length - 1;
        // As the page: acknowledge when a quarter of the window has come since the last
        // acknowledgement, and when everything given has been processed (here: once the
        // messages already queued have been counted).
        if (bytes - acked >= window / 4) {
          acknowledge();
        } else if (!ackQueued) {
          ackQueued = true;
          setTimeout(acknowledge, 0);
        }
      } else if (message[0] === 0x78) {  // "x"
        ending = new TextDecoder().decode(message.subarray(1));
      }
    } : (e) => {
      if (typeof e.data !== 'string') return broken('a binary message under the plain protocol');
      // The output is ASCII text, so a message's length is its count of terminal bytes; the
      // bench compares the total with the terminal's own count.
      bytes += e.data.length;
    };
    ws.onerror = () => reject(new Error('WebSocket error'));
    ws.onclose = (e) => {
      if (v2 && (ending !== 'exit 0' || e.code !== 1000)) {
        reject(new Error(`the v2 session ended with ${JSON.stringify(ending)} and close code ${e.code}`));
      }
      resolve({ bytes, seconds: (performance.now() - start) / 1000 });
    };
  });
}

// The import exits with status 77 (printing why) where Chromium or an npm package is missing.
const { openBare } = await import('../tests/harness/bare.mjs');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wsc-bench-chromium-'));
let page;
try {
  page = await openBare(dir, 'about:blank');
  console.log('ready');
  const input = readline.createInterface({ input: process.stdin });
  for await (const line of input) {
    const [portText, protocol] = line.trim().split(' ');
    const port = Number(portText);
    if (!Number.isInteger(port) || port <= 0) throw new Error(`no port in "${line}"`);
    if (protocol !== 'plain' && protocol !== 'v2') throw new Error(`no protocol in "${line}"`);
    const result = await page.evaluate(readSession, { url: `ws://127.0.0.1:${port}/ws`, v2: protocol === 'v2', window: WINDOW });
    console.log(`${result.bytes} ${result.seconds}`);
  }
} finally {
  await page?.close();
  // Chromium's helper processes may go on writing into the profile for a few seconds after
  // the browser has gone; the figures are in by then, so a profile that will not go away is
  // reported, not a failure.
  for (let tries = 0; ; tries++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      break;
    } catch (e) {
      if (tries === 100) {
        console.error(`browser_stream: could not remove ${dir}: ${e.message}`);
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}
