// Find in the scrollback, in headless Chromium against a real wsconsole running bash: a match
// far up is found and scrolled into view, every match is highlighted and counted, next and
// previous, the case and regular-expression switches, and Esc.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  launchChromium, openConsole, phone, run, screenshot, waitScreen, wsQuery,
} from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { until } from '../harness/wsconsole.mjs';

const fx = consoleFixture('find');

// Where the terminal shows its buffer, what is selected and where, and what the find bar says.
const view = (page) => page.evaluate(() => {
  const { term, find } = window.wsconsole;
  const buf = term.buffer.active;
  return {
    top: buf.viewportY,
    bottom: buf.baseY,
    rows: term.rows,
    selected: term.getSelection(),
    at: term.getSelectionPosition()?.start.y ?? null,
    find,
    count: document.querySelector('[data-find="count"]').textContent,
    // The lines on screen with a highlighted match (the current match has a second decoration).
    highlighted: new Set([...document.querySelectorAll('.xterm-find-result-decoration')].map((e) => e.style.top)).size,
  };
});

const findText = async (page, text) => {
  await page.fill('[data-find="text"]', text);
  await until(`the search for ${text}`, async () => (await view(page)).find.results !== null);
};

describe('find in the scrollback', () => {
  test('a match far up the scrollback is found, highlighted and scrolled into view; Esc closes', async () => {
    const page = await openConsole(fx.context, wsQuery(fx.server.url));
    await run(page, 'echo find-marker-$((40+2)); seq 1 5000');
    await waitScreen(page, '\n5000\n$ ', 15000);
    const start = await view(page);
    assert.equal(start.top, start.bottom);
    assert.equal(start.find.open, false);

    await page.keyboard.press('Control+Shift+F');
    assert.ok(await page.isVisible('#find'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.find), 'text');
    await findText(page, 'find-marker-42');
    const found = await view(page);
    assert.equal(found.selected, 'find-marker-42');
    assert.ok(found.top < start.bottom - 4000, `viewport at ${found.top}, the end at ${start.bottom}`);
    assert.ok(found.at >= found.top && found.at < found.top + found.rows, `match on line ${found.at}, shown ${found.top}+${found.rows}`);
    assert.deepEqual(found.find.results, { resultIndex: 0, resultCount: 1 });
    assert.equal(found.count, '1 of 1');
    // Decorations are drawn with the next frame.
    await until('the match highlighted', async () => (await view(page)).highlighted === 1);
    await screenshot(page, 'desktop-find');

    // The case switch: upper case finds the command line and its output until case matters.
    await findText(page, 'FIND-MARKER');
    assert.equal((await view(page)).find.results.resultCount, 2);
    await page.click('[data-find="case"]');
    await until('no match with case', async () => (await view(page)).count === 'no matches');

    // Regular expressions: 4900 to 4999, every one highlighted; Enter and Shift+Enter, and the
    // buttons, walk them.
    await page.click('[data-find="regex"]');
    await findText(page, '^49[0-9]{2}$');
    await until('100 matches', async () => (await view(page)).find.results.resultCount === 100);
    // Every match on screen is highlighted.
    const onScreen = async () => (await page.evaluate(() => window.wsconsole.screen().rows)).filter((r) => /^49\d\d$/.test(r)).length;
    await until('the matches on screen highlighted', async () => {
      const [shown, highlighted] = [await onScreen(), (await view(page)).highlighted];
      return shown > 0 && highlighted === shown;
    });
    const walk = [];
    for (const step of ['Enter', 'Enter', 'Shift+Enter', 'next', 'prev', 'prev']) {
      if (step.includes('Enter')) await page.press('[data-find="text"]', step);
      else await page.click(`[data-find="${step}"]`);
      walk.push(Number((await view(page)).selected));
    }
    const n = walk[0];
    const next = (k) => (k === 4999 ? 4900 : k + 1);
    const prev = (k) => (k === 4900 ? 4999 : k - 1);
    assert.deepEqual(walk, [n, next(n), n, next(n), n, prev(n)]);
    const { count, find } = await view(page);
    assert.equal(count, `${find.results.resultIndex + 1} of 100`);
    assert.equal(Number((await view(page)).selected), 4900 + find.results.resultIndex);
    // A pattern that does not compile says so.
    await page.fill('[data-find="text"]', '(');
    await until('a bad pattern', async () => (await view(page)).count === 'bad pattern');

    await page.press('[data-find="text"]', 'Escape');
    const closed = await view(page);
    assert.equal(closed.find.open, false);
    assert.equal(closed.highlighted, 0);
    assert.equal(await page.evaluate(() => document.activeElement.className), 'xterm-helper-textarea');
    // Typing goes to the shell again, which brings the terminal back to the end.
    await run(page, 'echo back-$((2*3))');
    await waitScreen(page, '\nback-6\n$ ');
    const end = await view(page);
    assert.equal(end.top, end.bottom);

    // The bar's button opens it again, with what was looked for.
    await page.click('#find-open');
    assert.equal(await page.inputValue('[data-find="text"]'), '(');
    await page.click('#find-open');
    assert.equal((await view(page)).find.open, false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('on a phone the bar\'s button opens it and its buttons walk the matches', async () => {
    const browser = await launchChromium();
    try {
      const page = await openConsole(await browser.newContext(phone), wsQuery(fx.server.url));
      await page.tap('#screen');
      await run(page, "printf 'phone-%s\\n' match-1 match-2 match-3; seq 1 500");
      await waitScreen(page, '\n500\n$ ');
      await page.tap('#find-open');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.find), 'text');
      await page.keyboard.type('phone-match-');
      // The incremental search is on the first; ↓ goes on to the second.
      await until('the first match', async () => (await view(page)).selected === 'phone-match-');
      const first = (await view(page)).at;
      await page.tap('[data-find="next"]');
      const second = await view(page);
      assert.equal(second.at, first + 1);
      assert.equal(second.count, '2 of 3');
      assert.ok(second.at >= second.top && second.at < second.top + second.rows);
      // The button leaves the focus in the text, so the soft keyboard stays up.
      assert.equal(await page.evaluate(() => document.activeElement.dataset.find), 'text');
      await screenshot(page, 'phone-find');
      await page.tap('[data-find="close"]');
      assert.equal((await view(page)).find.open, false);
      assert.deepEqual(page.errors, []);
    } finally {
      await browser.close();
    }
  });
});
