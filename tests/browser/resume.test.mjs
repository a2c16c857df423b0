// The page resumes its session when the network drops: through a relay that the test cuts
// (every connection reset, nothing on its way delivered) and makes refuse new connections
// for a while. A numbered 64 MiB cat cut ten times arrives whole, every line once and in
// order; a full-screen program keeps its screen and takes keys after a cut; the bar says the
// page is reconnecting while it is, and what happened when it cannot: the session taken over
// by another connection, refused by a server that does not have it, its grace period over,
// or a plain-protocol session, which does not resume. The time from the network coming back
// to an echo of a typed key is printed as a figure, and so is the time from its return to the
// first output after outages of 0.5 to 30 s: over two drops and one outage of each length in
// the suite (RESUME_ROUNDS, OUTAGE_ROUNDS), over more in bench/page_flood.mjs. On bare pages
// (no frames reported to the test), as the other large-output tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBareConsole } from '../harness/bare.mjs';
import { shellEnv, wsQuery } from '../harness/browser.mjs';
import { catNumbered, lineCount, watchWrites, writeNumberedFile } from '../harness/numbered.mjs';
import { startRelay } from '../harness/relay.mjs';
import { median, need, Server, sleep, tempDir, until } from '../harness/wsconsole.mjs';

const { default: WebSocket } = await need('ws');
const rounds = Number(process.env.RESUME_ROUNDS || 2);

let work;
let server;
let relay;
// Pages still open when a test fails are closed at the end.
const pages = new Set();

before(async () => {
  work = tempDir('wsc-resume-');
  server = await Server.start('bash --norc', { env: shellEnv });
  // A short delay: some output is always on its way when the link is cut.
  relay = await startRelay(server.port, { delayMs: 5 });
});

after(async () => {
  for (const page of pages) await page.close();
  await relay?.close();
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function open(extra = '') {
  const page = await openBareConsole(work, wsQuery(relay.url, extra));
  const close = page.close;
  page.close = () => {
    pages.delete(page);
    return close();
  };
  pages.add(page);
  return page;
}
const state = (page) => page.evaluate(() => ({
  state: window.wsconsole.state,
  text: window.wsconsole.status,
  dimmed: document.getElementById('screen').classList.contains('reconnecting'),
  button: !document.getElementById('reconnect').hidden,
}));
const waitState = (page, want, timeout = 15000) =>
  page.waitForFunction((want) => window.wsconsole.state === want, want, { polling: 10, timeout });

// What the terminal shows: the active buffer's rows on screen, the cursor, and which buffer.
const screen = (page) => page.evaluate(() => window.wsconsole.screen());
const screenText = async (page) => (await screen(page)).rows.join('\n');
const bufferText = (page) => page.evaluate(() => `${window.wsconsole.lines().join('\n')}\n`);
async function waitText(page, re, timeout = 10000) {
  let text = '';
  try {
    await until(`${re} on the screen`, async () => re.test(text = await bufferText(page)), timeout);
  } catch (e) {
    e.message += `; the screen ended with:\n${text.trimEnd().split('\n').slice(-30).join('\n')}`;
    throw e;
  }
}

// In the page: once the session is live again, types a command and resolves to the time
// (Date.now()) at which its output shows.
function echoWhenLive(marker) {
  return new Promise((resolve) => {
    const app = window.wsconsole;
    const shows = () => {
      const buf = app.term.buffer.active;
      for (let y = buf.length - 1; y >= 0; y--) if (buf.getLine(y).translateToString(true) === `${marker}-42`) return true;
      return false;
    };
    const typeIt = () => {
      if (!app.live) return setTimeout(typeIt, 2);
      app.term.input(`echo ${marker}-$((6*7))\r`);
      const wait = () => (shows() ? resolve(Date.now()) : setTimeout(wait, 2));
      return wait();
    };
    typeIt();
  });
}


describe('the page resumes a session whose connection dropped', () => {
  test('a 64 MiB cat cut ten times arrives whole: every line once and in order', async () => {
    const file = path.join(work, 'lines.txt');
    writeNumberedFile(file);
    const page = await open();
    const identity = await page.evaluate(() => window.wsconsole.session.identity);
    assert.match(identity, /^[0-9a-f]{64}$/);
    await watchWrites(page);
    const requestsBefore = relay.requests.length;
    const cat = catNumbered(page, file);
    // Cut at every eleventh of the way; every other cut the network stays away for a while.
    const cuts = 10;
    const t0 = Date.now();
    for (let i = 1; i <= cuts; i++) {
      await page.waitForFunction((n) => window.check?.next >= n, Math.floor((lineCount * i) / (cuts + 1)),
        { polling: 5, timeout: 120000 });
      if (i % 2) relay.refuse();
      relay.cut();
      if (i % 2) {
        await sleep(300);
        relay.restore();
      }
    }
    await cat;
    const seconds = (Date.now() - t0) / 1000;
    const check = await page.evaluate(() => ({ seen: window.check.seen, next: window.check.next }));
    // catNumbered asserted every line in order; none came twice either.
    assert.equal(check.seen, lineCount);
    // One session all along, resumed over new connections of the same route.
    assert.equal(await page.evaluate(() => window.wsconsole.session.identity), identity);
    const route = await page.evaluate(() => window.wsconsole.session.route);
    // Every request after a cut: a resume, or the plain request that asks whether the server
    // answers before a later try opens its socket.
    const requests = relay.requests.slice(requestsBefore).filter(Boolean);
    const resumes = requests.filter((line) => line === `GET /ws?route=${route}&resume HTTP/1.1`);
    assert.ok(resumes.length >= cuts, `${resumes.length} connections after ${cuts} cuts`);
    assert.deepEqual(requests.filter((line) => !resumes.includes(line) && line !== `GET /ws?route=${route} HTTP/1.1`), []);
    assert.deepEqual(page.errors, []);
    console.log(`FIGURE resume: 64 MiB cat with ${cuts} cuts (5 of them 0.3 s without network): ` +
      `${check.seen} lines of ${lineCount} once each, ${lineCount - check.seen} lost or doubled, ` +
      `${resumes.length} connections resumed, ${seconds.toFixed(1)} s`);
    await page.close();
  });

  test('a full-screen program keeps its screen across a cut, and keys work after it', async () => {
    const file = path.join(work, 'rows.txt');
    fs.writeFileSync(file, Array.from({ length: 200 }, (_, i) => `row-${String(i + 1).padStart(3, '0')}`).join('\n'));
    const page = await open();
    await page.evaluate((line) => window.wsconsole.term.input(line), `vim -u NONE -i NONE -N -n ${file}\r`);
    await page.waitForFunction(() => window.wsconsole.term.buffer.active.type === 'alternate', undefined, { polling: 20 });
    await waitText(page, /row-001\n[^]*rows\.txt"/);
    await page.evaluate(() => window.wsconsole.term.input('50G'));
    await waitText(page, /\nrow-050\n/);
    const drawn = await screen(page);
    const resized = server.lines().filter((l) => l.startsWith('Resizing pty to')).length;

    relay.refuse();
    relay.cut();
    await waitState(page, 'reconnecting');
    await sleep(500);
    relay.restore();
    await waitState(page, 'connected');
    assert.deepEqual(await screen(page), drawn);
    // The page tells the resumed session its size.
    await until('the resize after the resume', () =>
      server.lines().filter((l) => l.startsWith('Resizing pty to')).length > resized);

    // Keys reach the program: insert a line, then leave without saving.
    await page.evaluate(() => window.wsconsole.term.input('Oafter-the-cut\x1b'));
    await waitText(page, /\nafter-the-cut\nrow-050\n/);
    await page.evaluate(() => window.wsconsole.term.input(':q!\r'));
    await page.waitForFunction(() => window.wsconsole.term.buffer.active.type === 'normal', undefined, { polling: 20 });
    await page.evaluate(() => window.wsconsole.term.input('echo back-$((2+3))\r'));
    await waitText(page, /\nback-5\n/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the bar shows the page reconnecting and the screen stays; live again soon after the network is back; an unanswered try is given up', async () => {
    const page = await open();
    const waits = [];
    for (let i = 0; i < rounds; i++) {
      const before = await screenText(page);
      relay.refuse();
      relay.cut();
      await waitState(page, 'reconnecting');
      const shown = await state(page);
      assert.match(shown.text, /^reconnecting to ws:\/\/127\.0\.0\.1:\d+\/ws \(attempt \d+\)$/);
      assert.ok(shown.dimmed && !shown.button, JSON.stringify(shown));
      // Nothing was written into the terminal.
      assert.equal(await screenText(page), before);
      await sleep(600 + 200 * i);
      const live = page.evaluate(echoWhenLive, `live${i}`);
      const restored = Date.now();
      relay.restore();
      waits.push((await live) - restored);
      const after = await state(page);
      assert.ok(after.state === 'connected' && !after.dimmed && !after.button, JSON.stringify(after));
    }
    // A try that gets no answer at all is given up, and the next one gets through.
    const tries = relay.requests.length;
    relay.stall();
    relay.cut();
    await until('a second try after one left unanswered', () => relay.requests.length >= tries + 2, 15000);
    relay.restore();
    await page.evaluate(echoWhenLive, 'stalled');
    assert.deepEqual(page.errors, []);
    console.log(`FIGURE resume: from the network back to the echo of a typed command, median ${median(waits)} ms ` +
      `(${waits.join(', ')} ms; network away 0.6 to ${(0.4 + 0.2 * rounds).toFixed(1)} s)`);
    await page.close();
  });

  // A shell loop prints a line every 20 ms; the network goes away for a while (connections
  // refused, or left unanswered as behind a network that drops what it is sent) and comes
  // back. The figure: from the network's return to the first output the terminal parses
  // after it, for each length of outage.
  test('back soon after the network returns, however long it was away', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.parsedAt = [];
      window.wsconsole.term.onWriteParsed(() => window.parsedAt.push(Date.now()));
      window.wsconsole.term.input('i=0; while :; do i=$((i+1)); echo tick-$i; sleep 0.02; done\r');
    });
    await waitText(page, /\ntick-10\n/);
    const outages = [[0.5, 'refuse'], [1.5, 'refuse'], [4, 'refuse'], [9, 'refuse'], [30, 'refuse'], [4, 'stall']];
    const rounds = Number(process.env.OUTAGE_ROUNDS || 1);
    const waits = new Map(outages.map((o) => [o.join(' '), []]));
    for (let round = 0; round < rounds; round++) {
      for (const [seconds, how] of outages) {
        if (seconds >= 30 && round >= 2) continue;
        relay[how]();
        relay.cut();
        await waitState(page, 'reconnecting');
        await sleep(seconds * 1000);
        const restored = Date.now();
        relay.restore();
        const firstAfter = (t) => window.parsedAt.find((x) => x >= t);
        await page.waitForFunction(firstAfter, restored, { polling: 5, timeout: 30000 });
        waits.get(`${seconds} ${how}`).push((await page.evaluate(firstAfter, restored)) - restored);
        await waitState(page, 'connected');
        await page.evaluate(() => { window.parsedAt = []; });
      }
    }
    // The loop ran on through every outage: its count goes on from where it was.
    const ticks = (await page.evaluate(() => window.wsconsole.lines()))
      .map((l) => /^tick-(\d+)$/.exec(l)?.[1]).filter(Boolean).map(Number);
    assert.ok(ticks.length > 100, `${ticks.length} ticks`);
    assert.deepEqual(ticks.filter((n, i) => i && n !== ticks[i - 1] + 1), []);
    await page.evaluate(() => window.wsconsole.term.input('\x03'));
    assert.deepEqual(page.errors, []);
    for (const [key, list] of waits) {
      const [seconds, how] = key.split(' ');
      console.log(`FIGURE back after the network returns: ${seconds} s away (${how === 'refuse' ? 'connections refused' : 'unanswered'}), ` +
        `first output after it median ${median(list)} ms, worst ${Math.max(...list)} ms (${list.join(', ')} ms)`);
    }
    await page.close();
  });

  test('no resume: taken over, refused, past its grace period, or under the plain protocol', async () => {
    // Taken over: another client presents the session's identity and count. The page says so
    // and does not try to get it back.
    const page = await open();
    const { identity, count } = await page.evaluate(() => window.wsconsole.session);
    const connections = relay.requests.length;
    const other = new WebSocket(`${server.url}?resume`, ['wsconsole.v2']);
    let got = '';
    other.on('message', (data) => { got += data.toString('latin1'); });
    await new Promise((resolve, reject) => { other.once('open', resolve); other.once('error', reject); });
    other.send(`s${identity},${count}`);
    await waitState(page, 'disconnected');
    assert.deepEqual(await state(page), {
      state: 'disconnected', text: 'disconnected: session taken over by another connection', dimmed: false, button: true,
    });
    await waitText(page, /\[session taken over by another connection\]/);
    other.send('iecho moved-$((4*4))\r');
    await until('the session on the other client', () => got.includes('moved-16'));
    assert.ok(got.startsWith(`s${identity}`));
    await sleep(1000);
    assert.equal(relay.requests.length, connections);
    other.close(1000);
    await page.close();

    // Refused: the link now leads to another server, which has no such session. The button
    // starts a new session there, with a routing key of its own.
    const second = await Server.start('bash --norc', { env: shellEnv });
    try {
      const moved = await open();
      const route = await moved.evaluate(() => window.wsconsole.session.route);
      relay.targetPort = second.port;
      relay.cut();
      await waitState(moved, 'disconnected');
      assert.equal((await state(moved)).text, 'disconnected: closed with code 1008 (wsconsole.v2: no such session)');
      await moved.evaluate(() => document.getElementById('reconnect').click());
      await waitState(moved, 'connected');
      const fresh = await moved.evaluate(() => window.wsconsole.session.route);
      assert.match(fresh, /^[0-9a-f]{16}$/);
      assert.notEqual(fresh, route);
      assert.equal(relay.requests.at(-1), `GET /ws?route=${fresh} HTTP/1.1`);
      await moved.close();
    } finally {
      relay.targetPort = server.port;
      await second.stop();
    }

    // A grace period of 1 s: the page stops trying when it would be over. And the plain
    // protocol: a dropped session is over.
    for (const [query, why] of [['&grace=1', 'the session could not be resumed in time'],
      ['&protocol=1', 'the connection ended']]) {
      const p = await open(query);
      relay.refuse();
      relay.cut();
      await waitState(p, 'disconnected');
      assert.equal((await state(p)).text, `disconnected: ${why}`);
      const tries = relay.requests.length;
      await sleep(1500);
      assert.equal(relay.requests.length, tries, query);
      relay.restore();
      await p.close();
    }
  });
});
