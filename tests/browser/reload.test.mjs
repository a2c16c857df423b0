// The session outlives its page in the tab: a reload in the middle of a numbered 64 MiB cat
// goes on in the same shell with every line once; a full-screen program's screen comes back as
// it was; a duplicated tab (its sessionStorage copied) starts a session of its own while the
// page it came from is open, and takes the session up once that page is gone; a page restored
// from the back/forward cache resumes; a kept session the server no longer has gives way to a
// new one, and the bar says so. The time from a reloaded page's start to live again is printed
// as a figure.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openBareConsole } from '../harness/bare.mjs';
import { launchBrowser, shellEnv, wsQuery } from '../harness/browser.mjs';
import { lineCount, writeNumberedFile } from '../harness/numbered.mjs';
import { repoRoot, Server, sleep, tempDir, until } from '../harness/wsconsole.mjs';
import { storedKey } from '../../web/src/keep.js';

let work;
let server;
let web; // web/ over HTTP: the back/forward cache keeps only pages served so
let context;

before(async () => {
  work = tempDir('wsc-reload-');
  server = await Server.start('bash --norc', { env: shellEnv });
  const root = path.join(repoRoot, 'web');
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  web = http.createServer((req, res) => {
    const file = path.join(root, new URL(req.url, 'http://page').pathname);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'text/plain' }).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  context = await launchBrowser(work, { backForwardCache: true });
});

after(async () => {
  await context?.close();
  web?.close();
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const pageUrl = () => `http://127.0.0.1:${web.address().port}/index.html${wsQuery(server.url)}`;
const live = (page) => page.waitForFunction(() => window.wsconsole?.live, undefined, { polling: 10, timeout: 15000 });

// A page served over HTTP in the test's browser, once the shell's prompt shows.
async function openHttp() {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(pageUrl());
  await live(page);
  await page.waitForFunction(() => window.wsconsole.lines().some((l) => l.includes('$ ')), undefined, { polling: 20 });
  return page;
}

// The shell's process id, typed into the terminal and read off it.
async function pidOf(page) {
  const marker = `pid${Math.floor(Math.random() * 1e6)}`;
  await page.evaluate((m) => window.wsconsole.term.input(`echo ${m}=$$\r`), marker);
  let pid = null;
  await until(`${marker} on the screen`, async () => {
    const lines = await page.evaluate(() => window.wsconsole.lines());
    pid = lines.map((l) => new RegExp(`^${marker}=(\\d+)$`).exec(l)?.[1]).find(Boolean);
    return pid;
  });
  return Number(pid);
}

// In the page, as soon as its surface appears (or at once, when it is there): checks the
// numbered lines that go into the terminal, from the first it sees on, every one the next,
// across writes. After a reload the first write is the screen written back: its lines are
// read off the terminal once it has parsed it (how a screen is serialized is xterm.js's
// business), and what follows is checked from there on, held back until then. Marks when the
// page is live and when its first writes went in (ms since the page started), and on pagehide
// keeps what it saw in sessionStorage for the test's page after it.
function lineChecker() {
  const install = (app) => {
    const term = app.term;
    const check = { first: null, next: null, seen: 0, bad: [], carry: '', done: false, writes: [], live: null };
    const see = (line) => {
      if (line.endsWith('cat-done')) check.done = true;
      const m = /(?:^|\r)(\d{9}) x{53}$/.exec(line);
      if (!m) return;
      const n = Number(m[1]);
      if (check.first === null) check.first = n;
      else if (n !== check.next && check.bad.length < 10) check.bad.push(`${check.next}: ${JSON.stringify(line)}`);
      check.seen += 1;
      check.next = n + 1;
    };
    const take = (text) => {
      const parts = (check.carry + text).split('\r\n');
      check.carry = parts.pop();
      parts.forEach(see);
    };
    const decoder = new TextDecoder();
    const write = term.write.bind(term);
    let held = sessionStorage.getItem('test.before') ? [] : null;
    term.write = (data, done) => {
      if (check.writes.length < 3) check.writes.push(Math.round(performance.now()));
      const text = typeof data === 'string' ? data : decoder.decode(data, { stream: true });
      if (held && check.writes.length === 1) {
        write(data, () => {
          const buf = term.buffer.active;
          const at = buf.baseY + buf.cursorY;
          for (let y = 0; y < at; y++) see(buf.getLine(y).translateToString(true));
          // The cursor's row: a line partly written, or one whose CR came and LF did not.
          const row = buf.getLine(at).translateToString(true);
          check.carry = buf.cursorX ? row.slice(0, buf.cursorX) : row && `${row}\r`;
          for (const later of held.splice(0)) take(later);
          held = null;
          done?.();
        });
        return;
      }
      if (held) held.push(text);
      else take(text);
      write(data, done);
    };
    const wait = () => (app.live ? (check.live = Math.round(performance.now())) : setTimeout(wait, 1));
    wait();
    window.check = check;
    window.addEventListener('pagehide', () => {
      const { first, next, seen, bad } = check;
      sessionStorage.setItem('test.before', JSON.stringify({ first, next, seen, bad }));
    });
  };
  if (window.wsconsole) {
    install(window.wsconsole);
    return;
  }
  Object.defineProperty(window, 'wsconsole', {
    configurable: true,
    set(app) {
      Object.defineProperty(window, 'wsconsole', { value: app, writable: true, configurable: true });
      install(app);
    },
  });
}

describe('the session outlives its page', () => {
  test('a reload in the middle of a numbered 64 MiB cat: the same shell, every line once', async () => {
    const file = path.join(work, 'lines.txt');
    writeNumberedFile(file);
    // A bare page: Playwright's report of every frame would slow the cat several times over.
    const page = await openBareConsole(work, wsQuery(server.url));
    try {
      await page.send('Page.enable');
      await page.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${lineChecker})()` });
      const pid = await pidOf(page);
      const identity = await page.evaluate(() => window.wsconsole.session.identity);
      await page.evaluate(lineChecker);
      await page.evaluate((line) => window.wsconsole.term.input(line), `cat ${file}; echo cat-done\r`);
      await page.waitForFunction((n) => window.check.next >= n, Math.floor(lineCount * 0.4), { polling: 5, timeout: 120000 });
      await page.send('Page.reload');
      // The old page's context goes away under the test: ask again until the new one answers.
      const after = async (fn, arg) => {
        for (;;) {
          try {
            return await page.evaluate(fn, arg);
          } catch (e) {
            if (!/context|destroyed|navigat|Cannot find/i.test(e.message)) throw e;
            await sleep(20);
          }
        }
      };
      await until('the new page to be live', () => after(() => window.check?.live != null), 15000);
      const times = await after(() => ({ live: window.check.live, writes: window.check.writes, status: window.wsconsole.status }));
      await until('the cat to end', () => after(() => window.check.done), 240000, 100);
      const before = await after(() => JSON.parse(sessionStorage.getItem('test.before')));
      const check = await after(() => ({ ...window.check, carry: undefined }));
      // Before the reload every line in order from the first; after it, from the first row of the
      // screen written back, every line the next, to the last: none lost, none twice.
      assert.deepEqual([before.first, before.bad, check.bad], [0, [], []]);
      assert.ok(check.first <= before.next && check.first > 0, `${check.first} after ${before.next}`);
      assert.equal(check.next, lineCount);
      assert.equal(check.seen, lineCount - check.first);
      assert.equal(await after(() => window.wsconsole.session.identity), identity);
      assert.equal(await pidOf(page), pid);
      assert.equal(times.status, `connected to ${server.url}`);
      assert.deepEqual(page.errors, []);
      console.log(`FIGURE reload: in the middle of a 64 MiB cat (line ${before.next} of ${lineCount} given to the old page), ` +
        `live ${times.live} ms after the new page started, the screen back at ${times.writes[0]} ms, the first output ` +
        `after the count at ${times.writes[1]} ms; the same shell (pid ${pid}); lines ${check.first} (the screen ` +
        `written back begins there) to ${lineCount - 1} after the reload, every line once`);
    } finally {
      await page.close();
    }
  });

  test('a full-screen program comes back as it was, in the same shell; nothing of it left in storage', async () => {
    const file = path.join(work, 'rows.txt');
    fs.writeFileSync(file, Array.from({ length: 200 }, (_, i) => `row-${String(i + 1).padStart(3, '0')}`).join('\n'));
    const page = await openHttp();
    const pid = await pidOf(page);
    await page.evaluate((line) => window.wsconsole.term.input(line), `vim -u NONE -i NONE -N -n ${file}\r`);
    await page.waitForFunction(() => window.wsconsole.screen().rows.some((r) => r.startsWith('row-001')), undefined, { polling: 20 });
    await page.evaluate(() => window.wsconsole.term.input('50Gfw'));
    await page.waitForFunction(() => window.wsconsole.screen().rows.includes('row-050'), undefined, { polling: 20 });
    await sleep(200);
    const drawn = await page.evaluate(() => window.wsconsole.screen());
    const identity = await page.evaluate(() => window.wsconsole.session.identity);
    await page.reload();
    await live(page);
    assert.deepEqual(await page.evaluate(() => window.wsconsole.screen()), drawn);
    // Taken out of storage; the identity is nowhere but the page's memory.
    const stored = await page.evaluate(() => ({ session: sessionStorage.length, local: JSON.stringify(localStorage), href: location.href }));
    assert.equal(stored.session, 0);
    assert.ok(!stored.local.includes(identity) && !stored.href.includes(identity), JSON.stringify(stored));
    assert.equal(await page.evaluate(() => window.wsconsole.session.identity), identity);
    // The same vim: leave it without saving, and the same shell is there.
    await page.keyboard.type(':q!');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.wsconsole.term.buffer.active.type === 'normal', undefined, { polling: 20 });
    assert.equal(await pidOf(page), pid);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
  test('a duplicated tab starts a session of its own while the page it came from is open', async () => {
    const first = await openHttp();
    const pid = await pidOf(first);
    const identity = await first.evaluate(() => window.wsconsole.session.identity);
    // What the first page keeps when the browser freezes it, as a duplicate of its tab copies it.
    const kept = await first.evaluate(() => {
      document.dispatchEvent(new Event('freeze'));
      const entries = Object.entries(sessionStorage);
      document.dispatchEvent(new Event('resume'));
      return { entries, left: sessionStorage.length };
    });
    assert.equal(kept.entries.length, 1);
    assert.equal(kept.entries[0][0], storedKey(server.url));
    assert.equal(JSON.parse(kept.entries[0][1]).identity, identity);
    // Taken back out once the page is live again.
    assert.equal(kept.left, 0);
    const duplicate = async () => {
      const page = await context.newPage();
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(String(e)));
      await page.addInitScript((entries) => {
        if (sessionStorage.getItem('test.copied')) return;
        sessionStorage.setItem('test.copied', '1');
        for (const [key, value] of entries) sessionStorage.setItem(key, value);
      }, kept.entries);
      await page.goto(pageUrl());
      await live(page);
      return page;
    };
    const second = await duplicate();
    assert.notEqual(await second.evaluate(() => window.wsconsole.session.identity), identity);
    assert.notEqual(await pidOf(second), pid);
    // The first page kept its session: not taken over, the same shell.
    assert.equal(await first.evaluate(() => window.wsconsole.state), 'connected');
    assert.equal(await pidOf(first), pid);

    // Once the first page is gone, a copy of what it kept (made after its last output, so that
    // the server still has what follows the count) takes the session up.
    kept.entries = await first.evaluate(() => {
      document.dispatchEvent(new Event('freeze'));
      const entries = Object.entries(sessionStorage);
      document.dispatchEvent(new Event('resume'));
      return entries;
    });
    await first.close();
    const third = await duplicate();
    assert.equal(await third.evaluate(() => window.wsconsole.session.identity), identity);
    assert.equal(await pidOf(third), pid);
    assert.deepEqual([...first.errors, ...second.errors, ...third.errors], []);
    await second.close();
    await third.close();
  });

  test('a page restored from the back/forward cache resumes its session', async () => {
    const page = await openHttp();
    await page.evaluate(() => {
      window.addEventListener('pageshow', (e) => { if (e.persisted) window.restored = true; });
    });
    const pid = await pidOf(page);
    const identity = await page.evaluate(() => window.wsconsole.session.identity);
    await page.goto(`http://127.0.0.1:${web.address().port}/README.md`);
    await sleep(300);
    await page.goBack({ waitUntil: 'commit' });
    await page.waitForFunction(() => window.restored === true, undefined, { polling: 20, timeout: 10000 }).catch(async (e) => {
      const reasons = await page.evaluate(() => JSON.stringify(performance.getEntriesByType('navigation')[0]?.notRestoredReasons));
      e.message += `; not restored from the back/forward cache: ${reasons}`;
      throw e;
    });
    await live(page);
    assert.equal(await page.evaluate(() => window.wsconsole.session.identity), identity);
    assert.equal(await pidOf(page), pid);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a kept session the server no longer has: a new session, and the bar says so', async () => {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    const record = { url: server.url, route: '0123456789abcdef', identity: 'ab'.repeat(32), count: 0, window: 262144,
      cols: 80, rows: 24, screen: 'kept-screen-row\r\n', at: Date.now() };
    await page.addInitScript(([key, value]) => {
      if (sessionStorage.getItem('test.copied')) return;
      sessionStorage.setItem('test.copied', '1');
      sessionStorage.setItem(key, value);
    }, [storedKey(server.url), JSON.stringify(record)]);
    await page.goto(pageUrl());
    await live(page);
    assert.equal(await page.evaluate(() => window.wsconsole.status),
      `connected to ${server.url} (a new session: the earlier one had ended)`);
    assert.match(await page.evaluate(() => window.wsconsole.session.identity), /^[0-9a-f]{64}$/);
    assert.notEqual(await page.evaluate(() => window.wsconsole.session.identity), record.identity);
    assert.ok(await pidOf(page) > 0);
    assert.ok(!(await page.evaluate(() => window.wsconsole.lines())).includes('kept-screen-row'));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
