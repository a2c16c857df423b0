// The numbered 64 MiB `cat` through a link with a long round trip: a relay that holds every
// chunk 25 ms each way between Chromium and the server. Under wsconsole.v2 the window must not
// throttle it; the plain protocol through the same relay, in the same run, is the reference.
// What is asserted is that every line arrives, in order; rates are printed as figures. The
// suite runs one round (FLOOD_RUNS, default 1); bench/page_flood.mjs runs several and prints
// their medians. On bare pages, whose browser reports no
// WebSocket frames to the test.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBareConsole } from '../harness/bare.mjs';
import { shellEnv, wsQuery } from '../harness/browser.mjs';
import { catNumbered, MiB, terminalBytes, watchWrites, writeNumberedFile } from '../harness/numbered.mjs';
import { startRelay } from '../harness/relay.mjs';
import { median, Server, tempDir } from '../harness/wsconsole.mjs';

const runs = Number(process.env.FLOOD_RUNS || 1);
const delayMs = 25;

let work;
let server;
let relay;

before(async () => {
  work = tempDir('wsc-delay-');
  server = await Server.start('bash --norc', { env: shellEnv });
  relay = await startRelay(server.port, { delayMs });
});

after(async () => {
  await relay?.close();
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});


describe('output over a link with 25 ms each way', () => {
  test('a 64 MiB cat arrives whole under both protocols', async () => {
    const file = path.join(work, 'lines.txt');
    writeNumberedFile(file);
    const rates = { v2: [], v1: [] };
    const echoes = [];
    for (let i = 0; i < runs; i++) {
      for (const [name, query, expect] of [['v2', '', 'wsconsole.v2'], ['v1', '&protocol=1', 'plain']]) {
        const page = await openBareConsole(work, wsQuery(relay.url, query));
        assert.equal(await page.evaluate(() => window.wsconsole.protocol), expect);
        // Every window the page asks for, with what it had parsed when it asked.
        await page.evaluate(() => {
          window.asked = [];
          window.wsconsole.onSend((m) => {
            if (typeof m === 'string' && m[0] === 'w') window.asked.push([Number(m.slice(1)), window.wsconsole.flow.parsed]);
          });
        });
        // A command's output crosses the relay twice: the round trip the link adds.
        const t0 = Date.now();
        await page.evaluate((line) => window.wsconsole.term.input(line), `echo rt-${i}-$((6*7))\r`);
        await page.waitForFunction((text) => {
          const buf = window.wsconsole.term.buffer.active;
          for (let l = 0; l < buf.length; l++) if (buf.getLine(l).translateToString(true) === text) return true;
          return false;
        }, `rt-${i}-42`, { polling: 5 });
        echoes.push(Date.now() - t0);
        await watchWrites(page);
        rates[name].push(terminalBytes / MiB / (await catNumbered(page, file)));
        assert.deepEqual(page.errors, []);
        const asked = await page.evaluate(() => window.asked);
        await page.close();
        if (name === 'v2') {
          // The page measures its parse rate within its first MiB (or second) of parsing and
          // asks for 0.2 s of it. Only a terminal parsing 1.0-1.6 MB/s keeps the starting
          // window, and it would take a minute over this cat.
          assert.ok(asked.length > 0 && asked[0][1] <= 8 * MiB,
            `the first window asked for, [window, bytes parsed]: ${JSON.stringify(asked.slice(0, 3))}`);
        }
      }
    }
    const show = (xs) => `${median(xs).toFixed(1)} MiB/s (${xs.map((x) => x.toFixed(1)).join(', ')})`;
    console.log(`FIGURE cat 64 MiB through the ${delayMs} ms relay: v2 ${show(rates.v2)}; v1 ${show(rates.v1)}; ` +
      `v2/v1 ${(median(rates.v2) / median(rates.v1)).toFixed(2)}; a command's output took ${median(echoes)} ms`);
  });
});
