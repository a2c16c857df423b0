// The web page on a phone, in Chromium's mobile emulation (390×844, touch) against a real
// wsconsole running bash: the key bar and its sticky Ctrl, the arrows in both cursor modes,
// the terminal fitted above the soft keyboard, readable text and its size, and touches:
// scrolling, selecting with a long press, copying, pasting, pinching. Screenshots go to
// WSC_TEST_OUT (ctest sets it), else to a directory the test prints.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import {
  openConsole as open, phone, run, screenshot, shellPid, waitScreen, wsQuery,
} from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { until } from '../harness/wsconsole.mjs';

const fx = consoleFixture('phone', { context: phone, permissions: ['clipboard-read', 'clipboard-write'] });

const openConsole = (query = '') => open(fx.context, wsQuery(fx.server.url, query));

const keys = (page) => page.evaluate(() => window.wsconsole.keys);
const termSize = (page) => page.evaluate(() => ({ cols: window.wsconsole.term.cols, rows: window.wsconsole.term.rows }));
const tapKey = (page, key) => page.tap(`#keys button[data-key="${key}"]`);
const focused = (page) => page.evaluate(() => document.activeElement?.className);
// Until the line the cursor is on reads `text`.
async function waitCursorLine(page, text) {
  let shown = null;
  try {
    await until(`the command line to read ${JSON.stringify(text)}`, async () => {
      shown = await page.evaluate(() => window.wsconsole.screen());
      return shown.rows[shown.cursor[1]].trimEnd() === text;
    });
  } catch (e) {
    e.message += `; the screen:\n${shown?.rows.join('\n').trimEnd()}`;
    throw e;
  }
}

// Touches as the phone's screen sends them: each step a list of points.
async function touch(page, steps, between = async () => {}) {
  const cdp = await page.context().newCDPSession(page);
  const types = ['touchStart', ...Array(steps.length - 1).fill('touchMove')];
  for (const [i, points] of steps.entries()) {
    await cdp.send('Input.dispatchTouchEvent', { type: types[i], touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    if (i === 0) await between();
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

// The process of `comm` under the shell, once it holds the terminal (its process group is the
// terminal's foreground group): then it is what a Ctrl-C reaches.
async function foreground(shell, comm) {
  return until(`${comm} in the foreground`, () => {
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      let stat;
      try {
        stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      } catch {
        continue;
      }
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const [, ppid, pgrp, , , tpgid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ').map(Number);
      if (name === comm && ppid === shell && pgrp === tpgid) return Number(pid);
    }
    return null;
  });
}

describe('web console on a phone', () => {
  test('the key bar shows, the text is readable, and a tap on the bar leaves the focus in the terminal', async () => {
    const page = await openConsole();
    assert.equal(await page.evaluate(() => window.innerWidth), 390);
    assert.equal((await keys(page)).shown, true);
    assert.ok(await page.isVisible('#keys'));
    // Text at 12 CSS pixels or more, drawn at the page's scale.
    const { fontSize, row } = await page.evaluate(() => ({
      fontSize: window.wsconsole.term.options.fontSize,
      row: document.querySelector('.xterm-screen').getBoundingClientRect().height / window.wsconsole.term.rows,
    }));
    assert.ok(fontSize >= 12 && row >= 12, `font ${fontSize}px, rows ${row}px`);
    // The terminal, the key bar and the top bar fit in the window, one under the other.
    const boxes = await page.evaluate(() => Object.fromEntries(['#bar', '#screen', '#keys'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [s, { top: r.top, bottom: r.bottom }];
    })));
    assert.ok(boxes['#bar'].bottom <= boxes['#screen'].top && boxes['#screen'].bottom <= boxes['#keys'].top
      && boxes['#keys'].bottom <= 844, JSON.stringify(boxes));

    await page.tap('#screen');
    assert.equal(await focused(page), 'xterm-helper-textarea');
    await run(page, 'echo looks-$((6*7)); ls -d /usr/*');
    await waitScreen(page, '\nlooks-42');
    await tapKey(page, 'ctrl');
    assert.equal(await focused(page), 'xterm-helper-textarea');
    assert.equal(await page.getAttribute('#keys button[data-key="ctrl"]', 'data-state'), 'armed');
    await screenshot(page, 'phone-ctrl-armed');
    // A second tap soon after locks it, another frees it.
    await tapKey(page, 'ctrl');
    assert.equal(await page.getAttribute('#keys button[data-key="ctrl"]', 'data-state'), 'locked');
    await tapKey(page, 'ctrl');
    assert.deepEqual(await keys(page), { shown: true, ctrl: 'off', alt: 'off' });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a tap on Ctrl, then c on the soft keyboard, stops a sleep', async () => {
    const page = await openConsole();
    await page.tap('#screen');
    const shell = await shellPid(page);
    await run(page, 'sleep 60');
    await foreground(shell, 'sleep');
    await tapKey(page, 'ctrl');
    await page.keyboard.type('c');
    await waitScreen(page, '$ sleep 60\n^C\n$ ');
    assert.equal((await keys(page)).ctrl, 'off');
    // Spent on the one key: the next goes as it is.
    await run(page, 'echo status-$?');
    await waitScreen(page, '\nstatus-130\n$ ');
    await page.close();
  });

  test('the arrows walk the shell\'s history, in either cursor mode', async () => {
    const page = await openConsole();
    const sent = [];
    await page.exposeFunction('sent', (data) => sent.push(data));
    await page.evaluate(() => window.wsconsole.onSend((data) => window.sent(typeof data === 'string' ? data : '')));
    await page.tap('#screen');
    for (const app of [false, true]) {
      if (app) {
        // Application cursor mode, which full-screen programs turn on; readline reads both.
        await run(page, "printf '\\033[?1h'; echo app-mode");
        await waitScreen(page, '\napp-mode\n$ ');
        assert.equal(await page.evaluate(() => window.wsconsole.term.modes.applicationCursorKeysMode), true);
      }
      await run(page, `echo first-${app}`);
      await run(page, `echo second-${app}`);
      await waitScreen(page, `\nsecond-${app}\n$ `);
      const from = sent.length;
      await tapKey(page, 'up');
      await tapKey(page, 'up');
      await waitCursorLine(page, `$ echo first-${app}`);
      await tapKey(page, 'down');
      await waitCursorLine(page, `$ echo second-${app}`);
      const arrow = app ? '\x1bOA' : '\x1b[A';
      assert.ok(sent.slice(from).some((d) => d.includes(arrow)), JSON.stringify(sent.slice(from)));
      await tapKey(page, 'home');
      await page.keyboard.type('#');
      await page.keyboard.press('Enter');
      await waitScreen(page, `$ #echo second-${app}\n$ `);
    }
    await page.close();
  });

  test('a shrinking viewport (the soft keyboard) fits the terminal above it, and the command hears of it', async () => {
    // The soft keyboard as Safari and Chrome show it by default: the window keeps its size,
    // the visual viewport shrinks. Chromium's emulation has no keyboard, so a stand-in for
    // window.visualViewport plays it.
    const own = await fx.browser.newContext(phone);
    await own.addInitScript(() => {
      const real = window.visualViewport;
      const keyboard = new EventTarget();
      let height = null;
      for (const name of ['width', 'offsetLeft', 'offsetTop', 'pageLeft', 'pageTop', 'scale']) {
        Object.defineProperty(keyboard, name, { get: () => real[name] });
      }
      Object.defineProperty(keyboard, 'height', { get: () => height ?? real.height });
      for (const type of ['resize', 'scroll']) real.addEventListener(type, () => keyboard.dispatchEvent(new Event(type)));
      Object.defineProperty(window, 'visualViewport', { value: keyboard, configurable: true });
      window.softKeyboard = (px) => {
        height = px === null ? null : real.height - px;
        keyboard.dispatchEvent(new Event('resize'));
      };
    });
    const page = await open(own, wsQuery(fx.server.url));
    await page.tap('#screen');
    const sizes = [await termSize(page)];
    const check = async (name, change) => {
      const before = sizes[sizes.length - 1];
      await change();
      const now = await until(`the terminal to fit (${name})`, async () => {
        const size = await termSize(page);
        return size.rows !== before.rows ? size : null;
      });
      sizes.push(now);
      await fx.server.waitLog(`Resizing pty to ${now.cols} x ${now.rows}\n`);
      await run(page, `echo ${name} $(stty size)`);
      await waitScreen(page, `\n${name} ${now.rows} ${now.cols}\n`);
      // The key bar stays in sight, right above the keyboard.
      const bottom = await page.evaluate(() => document.querySelector('#keys').getBoundingClientRect().bottom);
      const visible = await page.evaluate(() => window.visualViewport.height);
      assert.ok(bottom <= visible + 1, `key bar ends at ${bottom}, the visible part at ${visible}`);
    };
    await check('keyboard-up', () => page.evaluate(() => window.softKeyboard(340)));
    await screenshot(page, 'phone-keyboard');
    await check('keyboard-down', () => page.evaluate(() => window.softKeyboard(null)));
    // A browser that resizes the window itself (Chrome told so by the page's viewport).
    await check('window-shrunk', () => page.setViewportSize({ width: 390, height: 500 }));
    assert.ok(sizes[1].rows < sizes[0].rows && sizes[2].rows === sizes[0].rows && sizes[3].rows < sizes[0].rows,
      JSON.stringify(sizes));
    await own.close();
  });

  test('touches scroll the scrollback, select with a long press, copy, paste and pinch', async () => {
    const page = await openConsole();
    await page.tap('#screen');
    await run(page, 'seq 1 300');
    await waitScreen(page, '\n300\n$ ');
    const box = await page.evaluate(() => {
      const r = document.querySelector('.xterm-screen').getBoundingClientRect();
      return { x: r.left + r.width / 2, top: r.top, bottom: r.bottom, height: r.height };
    });
    const viewportY = () => page.evaluate(() => window.wsconsole.term.buffer.active.viewportY);
    const bottom = await viewportY();
    // A drag down by half the screen shows earlier lines.
    const drag = [];
    for (let i = 0; i <= 10; i++) drag.push([[box.x, box.top + 40 + i * (box.height / 20)]]);
    await touch(page, drag);
    // The drag flings on for a while: until it stops. A fling's last lines come frames apart
    // on a loaded machine, so the scroll has stopped when ten frames have not moved it (over
    // two, the viewport could still move by a line before the long press below).
    const up = await until('the scroll to settle', async () => {
      const y = await viewportY();
      await page.evaluate(() => new Promise((r) => {
        let left = 10;
        const step = () => (--left ? requestAnimationFrame(step) : r());
        requestAnimationFrame(step);
      }));
      return y === await viewportY() ? y : null;
    });
    assert.ok(up < bottom - 3, `viewportY ${up} after ${bottom}`);
    await screenshot(page, 'phone-scrolled');

    // A long press on a number selects it.
    const at = await page.evaluate(() => {
      const term = window.wsconsole.term;
      const r = document.querySelector('.xterm-screen').getBoundingClientRect();
      const h = r.height / term.rows;
      const line = term.buffer.active.viewportY + 3;
      return { x: r.left + 4, y: r.top + 3.5 * h, text: term.buffer.active.getLine(line).translateToString(true) };
    });
    assert.match(at.text, /^\d+$/);
    await touch(page, [[[at.x, at.y]]], () => until('the long press to select', () => page.evaluate(
      () => window.wsconsole.term.hasSelection(),
    )));
    assert.equal(await page.evaluate(() => window.wsconsole.term.getSelection()), at.text);
    await screenshot(page, 'phone-selected');
    assert.equal(await page.isEnabled('#keys button[data-key="copy"]'), true);
    await tapKey(page, 'copy');
    await until('the copy', async () => (await page.evaluate(() => navigator.clipboard.readText())) === at.text);
    // Paste: what was copied goes to the command line.
    await page.tap('#screen');
    await page.keyboard.type('echo pasted-');
    await tapKey(page, 'paste');
    await waitScreen(page, `$ echo pasted-${at.text}`);
    await page.keyboard.press('Enter');
    await waitScreen(page, `\npasted-${at.text}\n$ `);

    // Two fingers apart make the text larger, together smaller; the terminal fits again.
    const size = await page.evaluate(() => window.wsconsole.term.options.fontSize);
    const cols = (await termSize(page)).cols;
    const y = (box.top + box.bottom) / 2;
    await touch(page, [[[150, y], [240, y]], [[120, y], [270, y]], [[100, y], [290, y]]]);
    const larger = await page.evaluate(() => window.wsconsole.term.options.fontSize);
    assert.ok(larger > size, `${larger} after ${size}`);
    await until('fewer columns', async () => (await termSize(page)).cols < cols);
    await touch(page, [[[100, y], [290, y]], [[150, y], [240, y]], [[180, y], [210, y]]]);
    assert.ok(await page.evaluate(() => window.wsconsole.term.options.fontSize) < larger);
    assert.deepEqual(page.errors, []);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test('A− and A+ change the text size, kept for the tab', async () => {
    const page = await openConsole();
    const fontSize = () => page.evaluate(() => window.wsconsole.term.options.fontSize);
    const start = await fontSize();
    await tapKey(page, 'larger');
    await tapKey(page, 'larger');
    await tapKey(page, 'smaller');
    assert.equal(await fontSize(), start + 1);
    await page.reload();
    await page.waitForSelector('#status[data-state="connected"]');
    assert.equal(await fontSize(), start + 1);
    await tapKey(page, 'smaller');
    assert.equal(await fontSize(), start);
    await page.close();
  });

  test('?keys= and the Keys button show and hide the key bar on a phone and a desktop', async () => {
    const desktop = await fx.browser.newContext({ viewport: { width: 900, height: 600 } });
    try {
      for (const [ctx, query, shown] of [[fx.context, '', true], [fx.context, '&keys=off', false], [desktop, '', false], [desktop, '&keys=on', true]]) {
        const page = await open(ctx, wsQuery(fx.server.url, query));
        const row = `${ctx === fx.context ? 'phone' : 'desktop'} "${query}"`;
        assert.equal((await keys(page)).shown, shown, row);
        assert.equal(await page.isVisible('#keys'), shown, row);
        const rows = (await termSize(page)).rows;
        await page.click('#keys-toggle');
        assert.equal((await keys(page)).shown, !shown, row);
        // The terminal takes the room the bar leaves, or gives it up.
        await until(`the terminal to fit (${row})`, async () => ((await termSize(page)).rows > rows) === shown);
        if (ctx === desktop && !shown) {
          // The key bar's Ctrl goes with a key of a real keyboard too: Ctrl-A, to the line's start.
          await page.click('#screen');
          await page.keyboard.type('echo abc');
          await page.click('#keys button[data-key="ctrl"]');
          assert.equal((await keys(page)).ctrl, 'armed');
          await page.keyboard.type('a#');
          await page.keyboard.press('Enter');
          await waitScreen(page, '$ #echo abc\n$ ');
          assert.equal((await keys(page)).ctrl, 'off');
          await screenshot(page, 'desktop-keys');
        }
        await page.close();
      }
    } finally {
      await desktop.close();
    }
  });
});
