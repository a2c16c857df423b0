// Floods through the web page, under wsconsole.v2 and, as the reference in the same run, under
// the plain protocol (?protocol=1): a Ctrl-C after seconds of `yes` brings the prompt back
// without the page parsing megabytes that stood behind it, the page never holds much unparsed
// output, and a numbered 64 MiB `cat` arrives whole. What is asserted is what the page holds
// and what reaches it; times are printed as figures. The suite runs one round of each
// (FLOOD_RUNS, default 1) and two floods on one page (FLOODS_ON_ONE_PAGE);
// bench/page_flood.mjs runs several and prints their medians.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { openBareConsole } from '../harness/bare.mjs';
import { openConsole, run, shellPid, wsQuery } from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import {
  catNumbered, fromMemoryArgs, MiB, parseFromMemory, probe, terminalBytes, watchWrites, writeNumberedFile,
} from '../harness/numbered.mjs';
import { median, ownChild, sleep } from '../harness/wsconsole.mjs';

const runs = Number(process.env.FLOOD_RUNS || 1);
const floodsOnOnePage = Number(process.env.FLOODS_ON_ONE_PAGE || 2);
const floodSeconds = 5;

// The two protocols the page speaks: what it is asked for, and what it should then use.
const protocols = [
  { name: 'v2', query: '', expect: 'wsconsole.v2' },
  { name: 'v1', query: '&protocol=1', expect: 'plain' },
];

const fx = consoleFixture('flood');

const mib = (chars) => (chars / MiB).toFixed(2);
const figure = (values, unit, f = (x) => x) => `${f(median(values))} ${unit} (${values.map(f).join(', ')})`;

// Checks that `page` speaks `protocol`, and counts its writes. Under wsconsole.v2 the probe
// also keeps the largest window the page has asked for, which bounds what it may hold.
async function watchPage(page, protocol) {
  assert.equal(await page.evaluate(() => window.wsconsole.transport), 'stream');
  assert.equal(await page.evaluate(() => window.wsconsole.protocol), protocol.expect);
  await watchWrites(page);
  await page.evaluate(() => {
    const { flow } = window.wsconsole;
    if (!flow) return;
    window.probe.largestWindow = flow.window;
    window.wsconsole.onSend((data) => {
      if (data[0] === 'w') window.probe.largestWindow = Math.max(window.probe.largestWindow, Number(data.slice(1)));
    });
  });
  return page;
}

// A fresh page speaking `protocol`, in Playwright's browser.
const openPage = async (protocol) => watchPage(await openConsole(fx.context, wsQuery(fx.server.url, protocol.query)), protocol);

// What the page may hold unparsed: under wsconsole.v2 the window (and the 3 bytes that
// complete a character cut at its edge), under the plain protocol the page's high mark plus
// a message.
function assertHeld(protocol, p) {
  const most = protocol.name === 'v2' ? p.largestWindow + 3 : MiB;
  assert.ok(p.maxPending <= most, `the page held ${mib(p.maxPending)} MiB of unparsed output (${protocol.name})`);
}

// The prompt is back: the cursor sits right after "$ " on a line of its own.
function promptShown() {
  const buf = window.wsconsole.term.buffer.active;
  return buf.cursorX === 2 && buf.getLine(buf.baseY + buf.cursorY).translateToString(true) === '$ ';
}

// The page's live JavaScript heap: what is left after a full garbage collection.
async function liveHeap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

// Runs `command` for a few seconds, presses Ctrl-C and measures until the prompt is back.
async function flood(page, cdp, command) {
  await run(page, command);
  await sleep(floodSeconds * 1000);
  const heap = await liveHeap(cdp);
  const before = await probe(page);
  const t0 = Date.now();
  await page.keyboard.press('Control+C');
  await page.waitForFunction(promptShown, null, { polling: 10, timeout: 120000 });
  const seconds = (Date.now() - t0) / 1000;
  const now = await probe(page);
  // Everything the terminal parsed between the Ctrl-C and the prompt: what it held unparsed
  // at the Ctrl-C and what reached it afterwards.
  const behind = before.pending + now.written - before.written;
  return { seconds, behind, maxPending: now.maxPending, largestWindow: now.largestWindow, heap };
}

// Keeps every core this process may run on busy for as long as it runs.
function loadCores() {
  const burners = Array.from({ length: os.availableParallelism() }, () => ownChild(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' })));
  return () => burners.forEach((p) => p.kill('SIGKILL'));
}

function printFloods(name, results) {
  const pick = (key) => results.map((r) => r[key]);
  console.log(`FIGURE ${name}: prompt back after ${figure(pick('seconds'), 's', (x) => x.toFixed(2))}; ` +
    `output behind the Ctrl-C ${figure(pick('behind'), 'MiB', mib)}; most unparsed ${figure(pick('maxPending'), 'MiB', mib)}; ` +
    `live JS heap at the Ctrl-C ${figure(pick('heap'), 'MB', (x) => (x / 1e6).toFixed(1))}`);
}

describe('a flood through the page', () => {
  // Each run on a page of its own, as someone who opens the page and starts a flood. The two
  // protocols take turns, so both meet the same conditions.
  for (const [name, command, load] of [
    ['yes', 'yes', false],
    ['seq', 'seq 1 100000000', false],
    ['yes, every core busy', 'yes', true],
  ]) {
    test(`${name}: Ctrl-C overtakes the flood and the page holds little`, async () => {
      const unload = load ? loadCores() : () => {};
      const results = { v2: [], v1: [] };
      try {
        for (let i = 0; i < runs; i++) {
          for (const protocol of protocols) {
            const page = await openPage(protocol);
            const pid = await shellPid(page);
            results[protocol.name].push(await flood(page, await fx.context.newCDPSession(page), command));
            // The same shell took the Ctrl-C, and still answers.
            assert.equal(await shellPid(page), pid);
            assert.deepEqual(page.errors, []);
            await page.close();
          }
        }
      } finally {
        unload();
      }
      for (const protocol of protocols) {
        printFloods(`${name} (${protocol.name})`, results[protocol.name]);
        for (const r of results[protocol.name]) {
          assertHeld(protocol, r);
          // What stood behind the Ctrl-C: the page on the plain WebSocket, in front of a
          // server without the unsent limit, parsed 44-52 MiB of `yes` here. Under the plain
          // protocol what the browser's receive queue holds is out of the page's hands (up to
          // 15.5 MiB on a fresh page on a busy machine); under wsconsole.v2 the window bounds it.
          if (protocol.name === 'v2') assert.ok(r.behind < 16 * MiB, `${mib(r.behind)} MiB of output stood behind the Ctrl-C`);
        }
      }
    });
  }

  // Under the plain protocol the browser's receive buffer grows with every flood a connection
  // carries, so later floods on one page leave more behind their Ctrl-C; under wsconsole.v2
  // the window bounds what stands behind every one of them.
  test(`${floodsOnOnePage} floods of yes in a row on one page`, async () => {
    for (const protocol of protocols) {
      const page = await openPage(protocol);
      const cdp = await fx.context.newCDPSession(page);
      const pid = await shellPid(page);
      const results = [];
      for (let i = 0; i < floodsOnOnePage; i++) results.push(await flood(page, cdp, 'yes'));
      assert.equal(await shellPid(page), pid);
      assert.deepEqual(page.errors, []);
      await page.close();
      console.log(`FIGURE ${floodsOnOnePage} floods of yes on one page (${protocol.name}): prompt back after ` +
        `${results.map((r) => r.seconds.toFixed(2)).join(', ')} s; behind the Ctrl-C ` +
        `${results.map((r) => mib(r.behind)).join(', ')} MiB`);
      for (const r of results) assertHeld(protocol, r);
      if (protocol.name === 'v2') {
        for (const r of results) assert.ok(r.behind < 16 * MiB, `${mib(r.behind)} MiB of output stood behind the Ctrl-C`);
      }
    }
  });

  // Both protocols in turn, and then xterm.js in the same page parsing the same bytes from
  // memory, with the same checks on its writes: the most the page could show. On bare pages,
  // whose browser reports no WebSocket frames to the test.
  test('a 64 MiB cat arrives whole, every line in order', async () => {
    const file = path.join(fx.work, 'lines.txt');
    writeNumberedFile(file);
    const rates = { v2: [], v1: [], memory: [] };
    for (let i = 0; i < runs; i++) {
      for (const protocol of protocols) {
        const page = await watchPage(await openBareConsole(fx.work, wsQuery(fx.server.url, protocol.query)), protocol);
        const seconds = await catNumbered(page, file);
        const p = await probe(page);
        assertHeld(protocol, p);
        assert.deepEqual(page.errors, []);
        rates[protocol.name].push(terminalBytes / MiB / seconds);
        if (protocol.name === 'v2') {
          await page.evaluate(() => Object.assign(window.check, { next: 0, carry: '', bad: [] }));
          const fromMemory = await page.evaluate(parseFromMemory, fromMemoryArgs(4 * MiB));
          rates.memory.push(terminalBytes / MiB / fromMemory);
          assert.deepEqual(await page.evaluate(() => ({ next: window.check.next, bad: window.check.bad })),
            { next: terminalBytes / 65, bad: [] });
        }
        await page.close();
      }
    }
    const rate = (key) => figure(rates[key], 'MiB/s', (x) => x.toFixed(1));
    console.log(`FIGURE cat 64 MiB: v2 ${rate('v2')}; v1 ${rate('v1')}; xterm.js from memory ${rate('memory')}; ` +
      `v2/v1 ${(median(rates.v2) / median(rates.v1)).toFixed(2)}, ` +
      `v2/from memory ${(median(rates.v2) / median(rates.memory)).toFixed(2)}`);
  });
});
