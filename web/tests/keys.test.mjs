// The key bar's bytes and its sticky modifiers.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { doubleTapMs, keyBytes, modifiedInput, Modifiers } from '../src/keys.js';
import { isTouchDevice, keysShown } from '../src/phone.js';

const none = {};
const ctrl = { ctrl: true };
const alt = { alt: true };
const both = { ctrl: true, alt: true };

describe('the key bar', () => {
  test('the bytes of each key, in both cursor modes and with the modifiers', () => {
    for (const [key, mods, app, want] of [
      ['esc', none, false, '\x1b'],
      ['esc', alt, false, '\x1b\x1b'],
      ['tab', none, false, '\t'],
      ['tab', ctrl, false, '\t'],
      ['tab', alt, false, '\x1b\t'],
      ['up', none, false, '\x1b[A'],
      ['up', none, true, '\x1bOA'],
      ['down', none, true, '\x1bOB'],
      ['right', none, false, '\x1b[C'],
      ['left', none, false, '\x1b[D'],
      // With a modifier the arrows take its parameter in either mode.
      ['left', ctrl, true, '\x1b[1;5D'],
      ['right', alt, false, '\x1b[1;3C'],
      ['up', both, false, '\x1b[1;7A'],
      ['home', none, false, '\x1b[H'],
      ['home', none, true, '\x1bOH'],
      ['end', none, true, '\x1bOF'],
      ['end', ctrl, false, '\x1b[1;5F'],
      ['pgup', none, true, '\x1b[5~'],
      ['pgdn', none, false, '\x1b[6~'],
      ['pgup', ctrl, false, '\x1b[5;5~'],
      // As xterm.js sends it: Alt alone leaves Page Up as it is.
      ['pgdn', alt, false, '\x1b[6~'],
      ['pgdn', both, false, '\x1b[6;7~'],
      ['|', none, false, '|'],
      ['~', alt, false, '\x1b~'],
      ['/', ctrl, false, '\x1f'],
      ['-', ctrl, false, '-'],
      // Ctrl with letters, either case, and the symbols that have a control byte.
      ['c', ctrl, false, '\x03'],
      ['C', ctrl, false, '\x03'],
      ['z', ctrl, false, '\x1a'],
      ['a', both, false, '\x1b\x01'],
      ['x', alt, false, '\x1bx'],
      [' ', ctrl, false, '\x00'],
      ['[', ctrl, false, '\x1b'],
      ['\\', ctrl, false, '\x1c'],
      [']', ctrl, false, '\x1d'],
      ['_', ctrl, false, '\x1f'],
      ['?', ctrl, false, '\x7f'],
      ['\x7f', ctrl, false, '\b'],
      ['\x7f', alt, false, '\x1b\x7f'],
      ['1', ctrl, false, '1'],
      ['é', ctrl, false, 'é'],
      ['\r', ctrl, false, '\r'],
    ]) assert.equal(keyBytes(key, mods, app), want, `${JSON.stringify(key)} ${JSON.stringify(mods)} app=${app}`);
  });

  test('typed input with the modifiers: one character or one key, else nothing to do', () => {
    for (const [data, mods, want] of [
      ['c', ctrl, '\x03'],
      ['😀', alt, '\x1b😀'],
      ['\x1b[A', ctrl, '\x1b[1;5A'],
      ['\x1bOD', alt, '\x1b[1;3D'],
      ['\x1b[5~', ctrl, '\x1b[5;5~'],
      // A paste, a mouse report, a focus report: left alone.
      ['ls -l', ctrl, null],
      ['\x1b[<0;3;4M', ctrl, null],
      ['\x1b[I', alt, null],
    ]) assert.equal(modifiedInput(data, mods), want, JSON.stringify(data));
  });

  test('a tap arms a modifier for one key, a quick second tap locks it, a third frees it', () => {
    const seen = [];
    const m = new Modifiers((state) => seen.push(`${state.ctrl}/${state.alt}`));
    assert.equal(m.typed('c'), 'c');
    m.tap('ctrl', 1000);
    assert.equal(m.typed('c'), '\x03');
    // Spent: the next key goes plain.
    assert.equal(m.typed('c'), 'c');

    m.tap('ctrl', 2000);
    m.tap('ctrl', 2000 + doubleTapMs);
    assert.equal(m.state.ctrl, 'locked');
    assert.equal(m.key('up', true), '\x1b[1;5A');
    assert.equal(m.typed('d'), '\x04');
    // A paste neither takes the modifier nor spends it.
    m.tap('alt', 3000);
    assert.equal(m.typed('two words'), 'two words');
    assert.equal(m.key('b'), '\x1b\x02');
    assert.deepEqual(m.state, { ctrl: 'locked', alt: 'off' });
    m.tap('ctrl', 9000);
    assert.equal(m.key('up', true), '\x1bOA');

    // A second tap that comes late frees the armed modifier instead of locking it.
    m.tap('alt', 10000);
    m.tap('alt', 10001 + doubleTapMs);
    assert.equal(m.typed('x'), 'x');
    assert.deepEqual(seen, [
      'armed/off', 'off/off', 'armed/off', 'locked/off', 'locked/armed', 'locked/off', 'off/off', 'off/armed', 'off/off',
    ]);
  });

  test('whether the key bar shows: ?keys= first, then the choice made in the tab, then the device', () => {
    for (const [setting, stored, touch, want] of [
      ['auto', null, true, true],
      ['auto', null, false, false],
      ['auto', 'off', true, false],
      ['auto', 'on', false, true],
      ['off', 'on', true, false],
      ['on', 'off', false, true],
    ]) assert.equal(keysShown(setting, stored, touch), want, `${setting} ${stored} ${touch}`);
  });

  test('a touch device: a coarse main pointer, or touch points and no fine pointer', () => {
    for (const [coarse, fine, points, want] of [
      [true, false, 5, true], // a phone
      [false, false, 5, true], // a tablet whose browser says nothing of its main pointer
      [false, true, 10, false], // a laptop with a touch screen
      [false, true, 0, false], // a desktop
    ]) {
      const win = { matchMedia: (q) => ({ matches: q === '(pointer: coarse)' ? coarse : fine }), navigator: { maxTouchPoints: points } };
      assert.equal(isTouchDevice(win), want, `coarse ${coarse}, fine ${fine}, ${points} points`);
    }
  });
});
