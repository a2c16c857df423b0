// Keystroke prediction against a scripted screen and scripted hints: what shows, when it is
// confirmed or refuted, the epochs, the modes, backspace and the arrows, wide characters and
// the margin, the round trip and its thresholds.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { charWidth, classifyKey, holdMs, Predictor, seenRows } from '../src/predict.js';
import { ScriptedScreen } from './fake-terminal.mjs';

// A prompt `$ ` on a 20-column screen, hints on, in `mode` (readline's: no echo, no line mode),
// with a clock the test moves.
function start({ setting = 'always', mode = '', cols = 20, prompt = '$ ' } = {}) {
  const screen = new ScriptedScreen(cols, 4);
  screen.write(prompt);
  let clock = 0;
  let changes = 0;
  const p = new Predictor({ screen, setting, now: () => clock, changed: () => { changes += 1; } });
  p.offered();
  p.setMode(mode);
  const t = {
    screen,
    p,
    get changes() { return changes; },
    tick: (ms) => { clock += ms; },
    // Keys, one input each.
    type: (...keys) => { for (const k of keys) p.input(k); },
    // The server's echo, then its `e` covering every byte sent (or `n`).
    echo: (text, n = p.sent) => {
      screen.write(text);
      p.echoed(n, clock);
    },
    seen: () => seenRows(screen, p.view(true)),
    row: (y = 0) => seenRows(screen, p.view(true)).rows[y],
  };
  return t;
}

// An epoch confirmed by one key and its echo, so that the next keys show at once.
function confirmed(options) {
  const t = start(options);
  t.type('l');
  assert.deepEqual(t.p.cellsShown(), [], 'an epoch shows nothing before it is confirmed');
  t.echo('l');
  assert.equal(t.p.active, true);
  return t;
}

describe('prediction', () => {
  test('keys of a confirmed epoch show at once, in the overlay only, and go once confirmed', () => {
    const t = confirmed();
    t.type('s', ' ');
    // Shown at once; the terminal's own cells are untouched.
    assert.equal(t.row(), '$ ls ');
    assert.deepEqual(t.screen.text[0], '$ l');
    assert.deepEqual(t.p.cellsShown(), [{ x: 3, y: 0, text: 's', underline: false }]);
    assert.deepEqual(t.seen().cursor, [5, 0]);
    // The echo of the first arrives: the overlay and the screen agree, until the `e`.
    t.echo('s', t.p.sent - 1);
    assert.equal(t.row(), '$ ls ');
    assert.equal(t.p.pending.length, 1);
    t.echo(' ');
    assert.deepEqual(t.p.view(), { cells: [], cursor: null });
    assert.deepEqual(t.seen(), { rows: ['$ ls ', '', '', ''], cursor: [5, 0] });
    assert.deepEqual(t.p.stats, { keys: 3, predicted: 3, shown: 2, confirmed: 3, refuted: 0, wrongShown: 0 });
  });

  test('Enter starts an epoch that stays hidden until an echo confirms it: nothing shows at a password prompt', () => {
    const t = confirmed();
    t.type('s', '\r');
    t.echo('s\r\n');
    t.screen.write('Password: ');
    t.type('h', 'u');
    assert.equal(t.p.active, false);
    assert.deepEqual(t.p.cellsShown(), []);
    // The server says the terminal no longer echoes, in line mode: nothing more is predicted,
    // even with ?predict=always, and what was held goes.
    t.p.setMode('lf');
    assert.equal(t.p.pending.length, 0);
    t.type('n', 't', 'e', 'r');
    t.echo('');
    assert.deepEqual(t.seen().rows[1], 'Password: ');
    assert.equal(t.p.stats.shown, 1);
    assert.equal(t.p.stats.keys, 9);
    assert.equal(t.p.stats.predicted, 4);
  });

  test('keys that may change the echo start a new hidden epoch; the keys before them stay shown', () => {
    for (const key of ['\r', '\t', '\x1b', '\x03', '\x1b[A', '\x1b[B', 'echo hi', '\x1bx', '\u0301', '\u{1f600}']) {
      const t = confirmed();
      t.type('s', key, 'x');
      assert.equal(t.p.active, false, JSON.stringify(key));
      assert.deepEqual(t.p.cellsShown().map((c) => c.text), ['s'], JSON.stringify(key));
    }
  });

  test('a wrong prediction drops every unconfirmed one at once and predicting waits for the next confirmed epoch', () => {
    const t = confirmed();
    t.type('a', 'b', 'c');
    assert.equal(t.row(), '$ labc');
    // The program echoes something else in place of `a`.
    t.echo('A', t.p.sent - 2);
    assert.deepEqual(t.p.view(), { cells: [], cursor: null });
    assert.equal(t.row(), '$ lA');
    assert.deepEqual(t.p.stats, { keys: 4, predicted: 4, shown: 3, confirmed: 1, refuted: 3, wrongShown: 3 });
    // The echo of b and c follow; keys typed now wait for their own confirmation.
    t.screen.write('BC');
    t.type('d');
    assert.equal(t.row(), '$ lABC');
    t.echo('d');
    t.type('e');
    assert.equal(t.row(), '$ lABCde');
  });

  test('the cursor is checked once every byte is covered: a program that moves it elsewhere refutes', () => {
    const t = confirmed();
    t.type('a');
    t.echo('a\b');
    assert.equal(t.p.stats.refuted, 1);
    assert.equal(t.p.active, false);
  });

  test('keys before an Enter whose output came before their `e` go without a verdict: the screen has moved on', () => {
    // Enter moves the cursor: the key before it is not judged by where the cursor is now.
    const t = confirmed();
    t.type('s', '\r');
    t.echo('s\r\n');
    assert.deepEqual(t.p.stats, { keys: 3, predicted: 2, shown: 1, confirmed: 2, refuted: 0, wrongShown: 0 });
    // A full-screen program takes the screen before the first key's `e` comes: nothing is
    // refuted, the overlay is empty, and what comes next is a new epoch.
    const u = confirmed();
    u.type('v', 'i', '\r');
    assert.equal(u.row(), '$ lvi');
    u.screen.alternate = true;
    assert.deepEqual(u.p.view(), { cells: [], cursor: null }, 'not drawn over the other screen');
    u.screen.write('\r~\x1b[K');
    u.p.echoed(u.p.sent - 2, 0);
    u.p.echoed(u.p.sent, 0);
    assert.deepEqual(u.p.view(), { cells: [], cursor: null });
    assert.deepEqual(u.p.stats, { keys: 4, predicted: 3, shown: 2, confirmed: 1, refuted: 0, wrongShown: 0 });
    assert.equal(u.p.active, false);
    // Keys of an epoch that is confirmed only once an Enter has followed them are not shown.
    const w = start();
    w.type('a', 'b', '\r');
    w.echo('ab\r\n', 1);
    assert.deepEqual(w.p.cellsShown(), []);
    assert.equal(w.p.stats.shown, 0);
  });

  test('backspace: across a prediction it takes it off the overlay; over confirmed text it predicts the erase; over the prompt nothing', () => {
    const t = confirmed();
    t.type('s', '\x7f');
    // The `s` predicted and erased: the overlay shows the line without it, even once its echo
    // is there.
    assert.equal(t.row(), '$ l');
    t.screen.write('s');
    assert.equal(t.row(), '$ l');
    assert.deepEqual(t.p.cellsShown(), [{ x: 3, y: 0, text: ' ', underline: false }]);
    assert.deepEqual(t.seen().cursor, [3, 0]);
    // A line editor's erase: back, and clear to the end of the line.
    t.echo('\b\x1b[K');
    // Over the confirmed `l`: the erase shows at once, and its echo confirms it.
    t.type('\x7f');
    assert.deepEqual(t.seen(), { rows: ['$ ', '', '', ''], cursor: [2, 0] });
    t.echo('\b\x1b[K');
    assert.equal(t.p.stats.refuted, 0);
    assert.deepEqual(t.p.view(), { cells: [], cursor: null });
    // Nothing typed is left: backspace at the prompt is not predicted (the program may ring
    // the bell), and starts a new epoch.
    t.type('\b');
    assert.equal(t.p.active, false);
    assert.equal(t.p.stats.predicted, 4);
  });

  test('left and right move the cursor over typed text; a key typed in the middle inserts, as a line editor does', () => {
    const t = confirmed();
    t.type('s');
    t.echo('s');
    t.type('\x1b[D', '\x1b[D', 'X');
    assert.deepEqual(t.seen(), { rows: ['$ Xls', '', '', ''], cursor: [3, 0] });
    // Left over the typed `l` is predicted, over the prompt it is not.
    const stuck = confirmed();
    stuck.type('\x1b[D', '\x1b[D');
    assert.equal(stuck.p.active, false);
    assert.equal(stuck.p.stats.predicted, 2);
    assert.deepEqual(stuck.seen().cursor, [2, 0]);
    // Right past the end is not either.
    t.type('\x1b[C', '\x1b[C');
    assert.deepEqual(t.seen().cursor, [5, 0]);
    // Readline's echo: the key, the rest of the line again, the cursor back; then the arrows.
    t.echo('\b\bXls\b\b', t.p.sent - 6);
    assert.equal(t.p.stats.refuted, 0);
    t.screen.x = 5;
    t.echo('');
    assert.equal(t.p.stats.refuted, 0);
    assert.equal(t.screen.text[0], '$ Xls');
  });

  test('in line mode the arrows are not predicted (the terminal echoes them as ^[[D), backspace is', () => {
    const t = confirmed({ mode: 'el' });
    t.type('s', '\x1b[D');
    assert.equal(t.p.active, false);
    const u = confirmed({ mode: 'el' });
    u.type('s', '\x7f');
    assert.equal(u.row(), '$ l');
    u.echo('s\b \b');
    assert.equal(u.p.stats.confirmed, 3);
  });

  test('a wide character takes two cells; backspace and the arrows step over both', () => {
    const t = confirmed();
    t.type('漢', '字');
    assert.equal(t.row(), '$ l漢字');
    assert.deepEqual(t.seen().cursor, [7, 0]);
    assert.deepEqual(t.p.cellsShown().map((c) => [c.x, c.text]), [[3, '漢'], [5, '字']]);
    t.echo('漢字');
    assert.equal(t.p.stats.refuted, 0);
    t.type('\x1b[D');
    assert.deepEqual(t.seen().cursor, [5, 0]);
    t.type('\x7f');
    assert.deepEqual(t.seen(), { rows: ['$ l字', '', '', ''], cursor: [3, 0] });
    t.screen.write('\b\b\b\b字  \b\b\b\b');
    t.p.echoed(t.p.sent, 0);
    assert.equal(t.p.stats.refuted, 0);
  });

  test('at the margin: a key that fills the last column is predicted, one that would wrap is not', () => {
    const t = confirmed({ cols: 6 });
    t.type('a', 'b', 'c');
    assert.equal(t.row(), '$ labc');
    assert.deepEqual(t.seen().cursor, [5, 0]);
    t.type('d');
    assert.equal(t.row(), '$ labc', 'the next key would wrap');
    assert.equal(t.p.active, false);
    // A wide character with one column left wraps in the terminal: not predicted either.
    const u = confirmed({ cols: 6 });
    u.type('a', 'b', '漢');
    assert.equal(u.row(), '$ lab');
    assert.equal(u.p.active, false);
    // The key at the last column is confirmed by its echo, though the cursor waits to wrap.
    t.echo('abc', t.p.sent - 1);
    assert.equal(t.p.stats.refuted, 0);
    assert.equal(t.p.stats.confirmed, 4);
  });

  test('a paste is not predicted and starts a new epoch', () => {
    const t = confirmed();
    t.type('git status');
    assert.deepEqual(t.p.cellsShown(), []);
    assert.equal(t.p.active, false);
    t.echo('git status');
    t.type('x');
    assert.deepEqual(t.p.cellsShown(), []);
  });

  test('the alternate screen, or a change of mode, starts a new epoch', () => {
    const t = confirmed();
    t.screen.alternate = true;
    assert.equal(t.p.active, false);
    t.type('i');
    assert.deepEqual(t.p.cellsShown(), []);
    t.echo('i');
    t.type('j');
    assert.equal(t.row(), '$ lij');
    t.p.setMode('f');
    t.type('k');
    assert.equal(t.row(), '$ lij');
    // The same mode again changes nothing.
    const u = confirmed();
    u.p.setMode('');
    assert.equal(u.p.active, true);
  });

  test('without the server\'s hints, or with ?predict=never, nothing is predicted', () => {
    const t = start({ setting: 'never' });
    t.type('l');
    t.echo('l');
    t.type('a');
    assert.equal(t.p.active, false);
    assert.deepEqual(t.p.cellsShown(), []);
    assert.equal(t.p.stats.predicted, 0);
    const u = confirmed();
    u.p.reset();
    u.type('a', 'b');
    assert.equal(u.p.sent, 0);
    assert.deepEqual(u.p.stats.keys, 1);
    assert.equal(u.p.active, false);
  });

  test('a reset (a resume, a new session) drops every prediction and restarts the count', () => {
    const t = confirmed();
    t.type('a', 'b');
    t.p.reset();
    assert.deepEqual(t.p.view(), { cells: [], cursor: null });
    assert.equal(t.p.stats.refuted, 0);
    t.p.offered();
    t.type('c');
    assert.equal(t.p.sent, 1);
    assert.equal(t.p.active, false);
  });
});

describe('the round trip and when predictions show', () => {
  test('a sample is the time from the newest key an `e` covers to it, less the server\'s hold; bytes are UTF-8', () => {
    const t = start();
    t.type('a');
    t.tick(10);
    t.type('é'); // two bytes
    t.tick(100);
    t.p.echoed(3, 110);
    assert.equal(t.p.rtt.samples, 1);
    assert.equal(t.p.srtt, 100 - holdMs);
    // An `e` that does not grow, or covers no key, is no sample.
    t.p.echoed(3, 500);
    assert.equal(t.p.rtt.samples, 1);
  });

  test('?predict=auto shows above 30 ms and stops below 20; underlines above 80 and stops below 50', () => {
    const t = start({ setting: 'auto', cols: 400 });
    // Each step: the round trip of one key, then whether a key of a confirmed epoch shows and
    // is underlined.
    const steps = [[25, false, false], [35, true, false], [25, true, false], [15, false, false],
      [90, true, true], [60, true, true], [45, true, false]];
    let key = 0;
    for (const [ms, shows, underlined] of steps) {
      // The link's round trip steady at `ms`: the smoothed figure reaches it.
      for (let i = 0; i < 40; i++) {
        const ch = String.fromCharCode(97 + (key++ % 26));
        t.type(ch);
        t.tick(ms + holdMs);
        t.echo(ch);
      }
      t.type('z');
      const cells = t.p.cellsShown();
      assert.equal(t.p.active, shows, `${ms} ms`);
      assert.equal(cells.length, shows ? 1 : 0, `${ms} ms`);
      if (shows) assert.equal(cells[0].underline, underlined, `${ms} ms`);
      t.tick(ms + holdMs);
      t.echo('z');
    }
  });
});

describe('keys and widths', () => {
  test('what each input is', () => {
    const cases = [
      ['a', 'char'], [' ', 'char'], ['é', 'char'], ['漢', 'char'], ['\x7f', 'erase'], ['\b', 'erase'],
      ['\x1b[D', 'left'], ['\x1bOD', 'left'], ['\x1b[C', 'right'], ['\x1bOC', 'right'],
      ['\r', 'other'], ['\x1b[A', 'other'], ['\x1b', 'other'], ['\x1bb', 'other'], ['\u{1f600}', 'other'],
      ['ls -l', 'paste'], ['\x1b[200~x\x1b[201~', 'other'], [new Uint8Array([27, 91, 77]), 'other'],
    ];
    for (const [data, kind] of cases) assert.equal(classifyKey(data).kind, kind, JSON.stringify(data));
    const widths = [['a', 1], ['ж', 1], ['漢', 2], ['한', 2], ['Ａ', 2], ['\u0301', 0], ['\u200b', 0], ['\u{1f600}', 0], ['\u{20000}', 2]];
    for (const [ch, w] of widths) assert.equal(charWidth(ch), w, ch);
  });
});
