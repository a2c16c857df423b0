// The bell, the title's mark and the desktop notifications, against a fake document, a fake
// terminal and a fake Notification.
import assert from 'node:assert/strict';
import { beforeEach, describe, mock, test } from 'node:test';
import { Attention, flashMs, titleMark } from '../src/attention.js';

function fakeDocument() {
  const listeners = new Map();
  return {
    title: 'wsconsole',
    visibilityState: 'visible',
    addEventListener: (type, f) => listeners.set(type, [...(listeners.get(type) ?? []), f]),
    removeEventListener: (type, f) => listeners.set(type, (listeners.get(type) ?? []).filter((g) => g !== f)),
    show(state) {
      this.visibilityState = state;
      for (const f of listeners.get('visibilitychange') ?? []) f();
    },
  };
}

function fakeTerminal() {
  const on = {};
  const event = (name) => (f) => {
    on[name] = f;
    return { dispose: () => delete on[name] };
  };
  return {
    on,
    onTitleChange: event('title'),
    onBell: event('bell'),
    parser: { registerOscHandler: (code, f) => event(`osc${code}`)(f) },
  };
}

// A Notification whose permission the test sets and whose answer to requestPermission it gives.
function fakeNotifications(permission) {
  function N(title, options) {
    this.title = title;
    this.body = options.body;
    this.closed = false;
    N.made.push(this);
  }
  N.prototype.close = function close() { this.closed = true; };
  N.made = [];
  N.permission = permission;
  N.asked = 0;
  N.answer = 'granted';
  N.requestPermission = () => {
    N.asked += 1;
    N.permission = N.answer;
    return Promise.resolve(N.answer);
  };
  return N;
}

const frame = () => ({ classes: new Set(), classList: { add(c) { this.owner.classes.add(c); }, remove(c) { this.owner.classes.delete(c); } } });

function setUp(permission = 'default') {
  const doc = fakeDocument();
  const term = fakeTerminal();
  const f = frame();
  f.classList.owner = f;
  const N = fakeNotifications(permission);
  const focused = [];
  const attention = new Attention({ doc, frame: f, notifications: N, focus: () => focused.push(true) });
  attention.activate(term);
  // OSC 9 as the terminal's parser hands it over: the text after `9;`.
  const osc9 = (text) => assert.equal(term.on.osc9(text), true);
  return { doc, term, frame: f, N, focused, attention, osc9 };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('attention', () => {
  beforeEach(() => mock.timers.reset());

  test('a bell in a hidden tab marks the title, whatever the program sets, until the tab is seen', () => {
    const { doc, term, frame: f } = setUp();
    term.on.title('vim notes.txt');
    assert.equal(doc.title, 'vim notes.txt');
    doc.show('hidden');
    term.on.bell();
    term.on.bell();
    assert.equal(doc.title, `${titleMark}vim notes.txt`);
    term.on.title('make');
    assert.equal(doc.title, `${titleMark}make`);
    assert.equal(f.classes.size, 0, 'a hidden tab does not flash');
    doc.show('visible');
    assert.equal(doc.title, 'make');
    // A program that clears its title gives the page's own back.
    term.on.title('');
    assert.equal(doc.title, 'wsconsole');
  });

  test('a bell in a visible tab flashes the frame for a moment, and leaves the title', () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    const { doc, term, frame: f, attention } = setUp();
    term.on.bell();
    assert.ok(f.classes.has('bell'));
    const flips = [];
    f.classList.add = (c) => { flips.push(`+${c}`); f.classes.add(c); };
    mock.timers.tick(flashMs - 50);
    // Bells meanwhile neither stretch the flash nor start another.
    term.on.bell();
    term.on.bell();
    mock.timers.tick(49);
    assert.ok(f.classes.has('bell'));
    mock.timers.tick(1);
    assert.ok(!f.classes.has('bell'));
    assert.deepEqual(flips, []);
    assert.equal(doc.title, 'wsconsole');
    // The next bell after it flashes again.
    term.on.bell();
    assert.ok(f.classes.has('bell'));
    attention.dispose();
    mock.timers.tick(flashMs);
    assert.equal(term.on.bell, undefined, 'dispose lets go of the terminal');
  });

  test('OSC 9: asked for once on first use, shown only while hidden, closed when the tab is seen', async () => {
    const { doc, term, N, focused, osc9 } = setUp('default');
    assert.equal(N.asked, 0, 'nothing is asked before a program wants it');
    term.on.title('build');
    osc9('first, while looking');
    await settle();
    assert.equal(N.asked, 1);
    assert.equal(N.made.length, 0, 'a visible tab shows no notification');
    assert.equal(doc.title, 'build');

    doc.show('hidden');
    osc9('build finished');
    assert.equal(N.made.length, 1);
    assert.deepEqual([N.made[0].title, N.made[0].body], ['build', 'build finished']);
    assert.equal(doc.title, `${titleMark}build`);
    // The next replaces it.
    osc9('x'.repeat(1000));
    assert.equal(N.made.length, 2);
    assert.ok(N.made[0].closed);
    assert.equal(N.made[1].body.length, 256);
    // Progress reports and other numbered sub-commands are not messages.
    for (const text of ['4;1;50', '4', '', '9;']) osc9(text);
    assert.equal(N.made.length, 2);
    N.made[1].onclick();
    assert.equal(focused.length, 1);
    assert.ok(N.made[1].closed);
    osc9('again');
    doc.show('visible');
    assert.ok(N.made[2].closed, 'seeing the tab closes the notification');
    assert.equal(doc.title, 'build');
    assert.equal(N.asked, 1);
  });

  test('OSC 9 in a hidden tab: the first asks and shows once granted; a refusal is asked once and shows nothing', async () => {
    const granted = setUp('default');
    granted.doc.show('hidden');
    granted.osc9('done');
    assert.equal(granted.N.made.length, 0);
    await settle();
    assert.deepEqual(granted.N.made.map((n) => n.body), ['done']);

    const refused = setUp('default');
    refused.N.answer = 'denied';
    refused.doc.show('hidden');
    refused.osc9('one');
    await settle();
    refused.osc9('two');
    await settle();
    assert.equal(refused.N.asked, 1);
    assert.equal(refused.N.made.length, 0);
    assert.equal(refused.doc.title, `${titleMark}wsconsole`, 'the title is marked even so');

    // A dismissed prompt leaves the permission 'default': the page still asks no more.
    const dismissed = setUp('default');
    dismissed.N.answer = 'default';
    dismissed.osc9('one');
    await settle();
    dismissed.osc9('two');
    await settle();
    assert.equal(dismissed.N.asked, 1);
  });

  test('without a Notification API, OSC 9 in a hidden tab marks the title and throws nothing', () => {
    const doc = fakeDocument();
    const term = fakeTerminal();
    new Attention({ doc, frame: frame(), notifications: undefined }).activate(term);
    doc.show('hidden');
    assert.equal(term.on.osc9('done'), true);
    assert.equal(doc.title, `${titleMark}wsconsole`);
  });
});
