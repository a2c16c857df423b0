// How the web page takes a large output, for choosing the output message kind and xterm.js's
// renderer: headless Chromium shows 64 MiB of numbered lines (what `cat` of the browser test's
// file puts through a terminal) in the page's own terminal, with the DOM renderer and with
// the WebGL addon, in four ways each:
//   memory  text / binary   written to xterm.js from memory as strings / Uint8Arrays of 64 KiB
//   socket  text / binary   arriving as 64 KiB text / binary output messages from a stand-in
//                           server (tests/harness/feed.mjs), acknowledged as the page does
//   socket  discard         binary messages acknowledged as they arrive, not written to the
//                           terminal: what the page's transport alone takes
// No wsconsole, no compression, and no Playwright (tests/harness/bare.mjs): only what the page
// does differs. Rounds interleave the ways; each figure is the median (and every run) in MiB/s.
//
//   node bench/page_choices.mjs [ROUNDS]
import fs from 'node:fs';
import { openBare } from '../tests/harness/bare.mjs';
import { pageFile, wsQuery } from '../tests/harness/browser.mjs';
import { startFeed } from '../tests/harness/feed.mjs';
import { fromMemoryArgs, lineCount, MiB, parseFromMemory } from '../tests/harness/numbered.mjs';
import { median, tempDir } from '../tests/harness/wsconsole.mjs';

const rounds = Number(process.argv[2] || 3);

function numberedLines() {
  const line = (i) => `${String(i).padStart(9, '0')} ${'x'.repeat(53)}\r\n`;
  const out = Buffer.alloc(lineCount * line(0).length);
  for (let i = 0, at = 0; i < lineCount; i++) at += out.write(line(i), at, 'latin1');
  return out;
}

// In the page: output messages from the stand-in server, written to the terminal and
// acknowledged as the page does (a quarter of the window, or all that was given).
async function fromSocket({ url, limit, discard }) {
  const term = window.wsconsole.term;
  const t0 = performance.now();
  const socket = new WebSocketStream(url, { protocols: ['wsconsole.v2'] });
  const { readable, writable } = await socket.opened;
  const writer = writable.getWriter();
  writer.write(`w${limit}`);
  const reader = readable.getReader();
  let received = 0;
  let parsed = 0;
  let acked = 0;
  const parsedBytes = (n) => {
    parsed += n;
    if (parsed === received || parsed - acked >= limit / 4) {
      acked = parsed;
      writer.write(`a${parsed}`).catch(() => {});
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    let payload;
    if (typeof value === 'string') {
      if (value[0] !== 'o') continue;
      payload = value.slice(1);
    } else {
      const bytes = value instanceof ArrayBuffer ? new Uint8Array(value) : value;
      if (bytes[0] !== 0x6f) continue;
      payload = bytes.subarray(1);
    }
    const n = payload.length;
    received += n;
    if (discard) parsedBytes(n);
    else term.write(payload, () => parsedBytes(n));
  }
  // The server ends the stream once everything was acknowledged, so all has been parsed.
  return (performance.now() - t0) / 1000;
}


const bytes = numberedLines();
const feed = await startFeed(bytes);
const dir = tempDir('wsc-page-choices-');
const windowBytes = 4 * MiB;
const pages = {};
try {
  // Each renderer in a browser of its own, with nothing else on the DevTools connection.
  for (const renderer of ['dom', 'webgl']) {
    const page = await openBare(dir, pageFile + wsQuery(feed.url('idle'), `&renderer=${renderer}`));
    pages[renderer] = page;
    await page.waitForFunction(() => window.wsconsole?.state === 'connected');
    const got = (await page.evaluate(() => window.wsconsole.renderer)).split(' ')[0];
    if (got !== renderer) throw new Error(`asked for the ${renderer} renderer, the page has ${got}`);
  }
  const results = {};
  for (let round = 0; round < rounds; round++) {
    for (const renderer of ['dom', 'webgl']) {
      for (const source of ['memory', 'socket']) {
        for (const kind of source === 'socket' ? ['text', 'binary', 'discard'] : ['text', 'binary']) {
          if (kind === 'discard' && renderer !== 'dom') continue;
          const page = pages[renderer];
          await page.evaluate(() => window.wsconsole.term.reset());
          const seconds = source === 'memory'
            ? await page.evaluate(parseFromMemory, fromMemoryArgs(windowBytes, kind === 'text'))
            : await page.evaluate(fromSocket, { url: feed.url(kind === 'discard' ? 'binary' : kind), limit: windowBytes, discard: kind === 'discard' });
          const key = `${renderer} ${source} ${kind}`;
          (results[key] ??= []).push(bytes.length / MiB / seconds);
        }
      }
    }
  }
  for (const [key, rates] of Object.entries(results)) {
    console.log(`FIGURE ${key}: ${median(rates).toFixed(1)} MiB/s (${rates.map((r) => r.toFixed(1)).join(', ')})`);
  }
} finally {
  for (const page of Object.values(pages)) await page.close();
  await feed.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
