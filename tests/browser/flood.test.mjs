// Floods through the web page: a Ctrl-C after seconds of `yes` brings the prompt back without
// the page parsing megabytes that stood behind it, the page never holds much unparsed output,
// and a large `cat` arrives whole. The times are printed as figures, medians of several runs
// (FLOOD_RUNS, default 3); what is asserted is what the page holds and what reaches it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openConsole, run, shellEnv, shellPid, wsQuery } from '../harness/browser.mjs';
import { ownChild, Server, sleep, tempDir } from '../harness/wsconsole.mjs';

const runs = Number(process.env.FLOOD_RUNS || 3);
const floodSeconds = 5;
const MiB = 1024 * 1024;

let work;
let context;
let server;

before(async () => {
  work = tempDir('wsc-flood-');
  server = await Server.start('bash --norc', { env: shellEnv });
  context = await launchBrowser(work);
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (chars) => (chars / MiB).toFixed(2);

// Counts, from outside the page's own bookkeeping, what goes into the terminal: characters
// handed to xterm.js, those it has not parsed yet (its write callback has not run), and the
// most that were ever waiting.
function watchWrites(page) {
  return page.evaluate(() => {
    const term = window.wsconsole.term;
    const probe = { written: 0, pending: 0, maxPending: 0 };
    const write = term.write.bind(term);
    term.write = (data, done) => {
      const n = data.length;
      probe.written += n;
      probe.pending += n;
      probe.maxPending = Math.max(probe.maxPending, probe.pending);
      write(data, () => {
        probe.pending -= n;
        done?.();
      });
    };
    window.probe = probe;
  });
}

const probe = (page) => page.evaluate(() => ({ ...window.probe }));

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
  return { seconds, behind, maxPending: now.maxPending, heap };
}

// Keeps both cores busy for as long as it runs.
function loadCores() {
  const burners = os.cpus().map(() => ownChild(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' })));
  return () => burners.forEach((p) => p.kill('SIGKILL'));
}

// Each run on a page of its own, as someone who opens the page and starts a flood: the
// browser's receive buffer grows with every flood a connection carries (up to the kernel's
// tcp_rmem limit), so later floods on one connection leave more behind their Ctrl-C.
async function floodRuns(name, command) {
  const results = [];
  for (let i = 0; i < runs; i++) {
    const page = await openConsole(context, wsQuery(server.url));
    assert.equal(await page.evaluate(() => window.wsconsole.transport), 'stream');
    await watchWrites(page);
    const pid = await shellPid(page);
    results.push(await flood(page, await context.newCDPSession(page), command));
    // The same shell took the Ctrl-C, and still answers.
    assert.equal(await shellPid(page), pid);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  const figure = (key, unit, f = (x) => x) => `${f(median(results.map((r) => r[key])))} ${unit} ` +
    `(${results.map((r) => f(r[key])).join(', ')})`;
  console.log(`FIGURE ${name}: prompt back after ${figure('seconds', 's', (x) => x.toFixed(2))}; ` +
    `output behind the Ctrl-C ${figure('behind', 'MiB', mib)}; most unparsed ${figure('maxPending', 'MiB', mib)}; ` +
    `live JS heap at the Ctrl-C ${figure('heap', 'MB', (x) => (x / 1e6).toFixed(1))}`);
  return results;
}

describe('a flood through the page', () => {
  for (const [name, command, load] of [
    ['yes', 'yes', false],
    ['seq', 'seq 1 100000000', false],
    ['yes, both cores busy', 'yes', true],
  ]) {
    test(`${name}: Ctrl-C overtakes the flood and the page holds little`, async () => {
      const unload = load ? loadCores() : () => {};
      let results;
      try {
        results = await floodRuns(name, command);
      } finally {
        unload();
      }
      for (const r of results) {
        assert.ok(r.maxPending <= MiB, `the page held ${mib(r.maxPending)} MiB of unparsed output`);
        // What stood behind the Ctrl-C: the page on the plain WebSocket, in front of a server
        // without the unsent limit, parsed 44-52 MiB of `yes` here.
        assert.ok(r.behind < 16 * MiB, `${mib(r.behind)} MiB of output stood behind the Ctrl-C`);
      }
    });
  }

  test('a 64 MiB cat arrives whole, every line in order', async () => {
    const lineCount = MiB;
    const file = path.join(work, 'lines.txt');
    const fd = fs.openSync(file, 'w');
    const pad = 'x'.repeat(53);
    for (let start = 0; start < lineCount; start += 65536) {
      let chunk = '';
      for (let i = start; i < start + 65536; i++) chunk += `${String(i).padStart(9, '0')} ${pad}\n`;
      fs.writeSync(fd, chunk);
    }
    fs.closeSync(fd);
    assert.equal(fs.statSync(file).size, 64 * MiB);

    const page = await openConsole(context, wsQuery(server.url));
    await watchWrites(page);
    // Checks each numbered line as it goes into the terminal, across message boundaries.
    await page.evaluate(() => {
      const term = window.wsconsole.term;
      const check = { next: 0, bad: [], carry: '', done: false };
      const write = term.write.bind(term);
      term.write = (data, done) => {
        const parts = (check.carry + data).split('\r\n');
        check.carry = parts.pop();
        for (const line of parts) {
          if (line === 'cat-done') check.done = true;
          // The first line may follow the shell's own control output after a carriage return.
          const m = /(?:^|\r)(\d{9}) x{53}$/.exec(line);
          if (!m) continue;
          if (Number(m[1]) !== check.next && check.bad.length < 10) check.bad.push(`${check.next}: ${line}`);
          check.next = Number(m[1]) + 1;
        }
        write(data, done);
      };
      window.check = check;
    });
    const t0 = Date.now();
    await run(page, `cat ${file}; echo cat-done`);
    await page.waitForFunction(() => window.check.done && window.probe.pending === 0, null,
      { polling: 100, timeout: 300000 });
    const seconds = (Date.now() - t0) / 1000;
    const check = await page.evaluate(() => ({ next: window.check.next, bad: window.check.bad }));
    assert.deepEqual(check.bad, []);
    assert.equal(check.next, lineCount);
    const { maxPending } = await probe(page);
    assert.ok(maxPending <= MiB, `the page held ${mib(maxPending)} MiB of unparsed output`);
    assert.deepEqual(page.errors, []);
    console.log(`FIGURE cat 64 MiB: ${seconds.toFixed(1)} s, most unparsed ${mib(maxPending)} MiB`);
    await page.close();
  });
});
