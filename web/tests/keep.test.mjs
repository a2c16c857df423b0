// What the page keeps in the tab's sessionStorage for the next page, within bounds and the
// storage's quota; taking it out again; and the claim that keeps a duplicated tab off a session
// an open page holds, over a fake BroadcastChannel. Timers are mock ones.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { Claims, claimWaitMs, keepSession, keptScrollback, maxKeptMs, maxScreenChars, storedKey, takeSession } from '../src/keep.js';

const url = 'ws://127.0.0.1:9/ws';
const session = { url, route: '0123456789abcdef', identity: 'ab'.repeat(32), count: 1234, window: 1 << 20, cols: 80, rows: 24 };

// A Storage whose quota is in UTF-16 code units of keys and values, as browsers count it.
class FakeStorage {
  constructor(quota = Infinity) {
    this.quota = quota;
    this.items = new Map();
  }

  used(except) {
    let n = 0;
    for (const [k, v] of this.items) if (k !== except) n += k.length + v.length;
    return n;
  }

  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }

  setItem(key, value) {
    if (this.used(key) + key.length + value.length > this.quota) {
      throw Object.assign(new Error('quota'), { name: 'QuotaExceededError' });
    }
    this.items.set(key, String(value));
  }

  removeItem(key) { this.items.delete(key); }

  get length() { return this.items.size; }

  key(i) { return [...this.items.keys()][i] ?? null; }
}

// A screen of `rows` lines of scrollback and a 24-row screen, 100 characters a row.
const serializer = (rowChars = 100) => {
  const asked = [];
  const serialize = (scrollback) => {
    asked.push(scrollback);
    return 'x'.repeat((Math.min(scrollback, 5000) + 24) * rowChars);
  };
  return { asked, serialize };
};

describe('keeping the session', () => {
  test('the record: identity, count, window, size and the screen with its scrollback; taken once', () => {
    const storage = new FakeStorage();
    const { asked, serialize } = serializer();
    assert.equal(keepSession(storage, session, serialize, 5000), 'scrollback');
    assert.deepEqual(asked, [keptScrollback]);
    assert.deepEqual([...storage.items.keys()], [storedKey(url)]);
    const kept = takeSession(storage, url, 60000, 6000);
    assert.deepEqual(kept, { ...session, screen: 'x'.repeat((keptScrollback + 24) * 100), at: 5000 });
    // Taken out: a second load of the same entry finds nothing.
    assert.equal(storage.items.size, 0);
    assert.equal(takeSession(storage, url, 60000, 6000), null);
  });

  test('less when it does not fit: the screen alone, then no screen, then nothing (and no stale record)', () => {
    const screenOnly = 24 * 100;
    const record = (screen) => JSON.stringify({ ...session, screen, at: 0 }).length + storedKey(url).length;
    for (const [what, quota, rowChars, kept, screen] of [
      ['a quota below the scrollback', record('x'.repeat(screenOnly)) + 10, 100, 'screen', 'x'.repeat(screenOnly)],
      ['a screen over the bound, whatever the quota', Infinity, Math.ceil(maxScreenChars / 24) + 1, 'session', null],
      ['a quota below the screen', record(null) + 10, 100, 'session', null],
      ['a quota below the record itself', 50, 100, null, undefined],
    ]) {
      const storage = new FakeStorage(quota);
      // What an earlier hide kept is replaced, or removed when nothing fits.
      storage.items.set(storedKey(url), JSON.stringify({ ...session, count: 1, screen: null, at: 0 }));
      assert.equal(keepSession(storage, session, serializer(rowChars).serialize, 0), kept, what);
      const taken = takeSession(storage, url, 60000, 0);
      if (kept === null) assert.equal(taken, null, what);
      else assert.deepEqual([taken.count, taken.screen], [1234, screen], what);
    }
  });

  test('a storage that throws on every call keeps nothing and takes nothing', () => {
    const off = { getItem() { throw new Error('SecurityError'); }, setItem() { throw new Error('SecurityError'); }, removeItem() { throw new Error('SecurityError'); } };
    assert.equal(keepSession(off, session, serializer().serialize), null);
    assert.equal(takeSession(off, url, 60000), null);
    assert.equal(keepSession(null, session, serializer().serialize), null);
    assert.equal(takeSession(null, url, 60000), null);
  });

  test('records that cannot be taken up are dropped', () => {
    const good = { ...session, screen: null, at: 10000 };
    for (const [what, text, now] of [
      ['not JSON', '{"url":', 10000],
      ['another console', JSON.stringify({ ...good, url: 'ws://elsewhere/ws' }), 10000],
      ['a short identity', JSON.stringify({ ...good, identity: 'ab' }), 10000],
      ['an identity in capitals', JSON.stringify({ ...good, identity: 'AB'.repeat(32) }), 10000],
      ['no route', JSON.stringify({ ...good, route: undefined }), 10000],
      ['a negative count', JSON.stringify({ ...good, count: -1 }), 10000],
      ['a count in a string', JSON.stringify({ ...good, count: '5' }), 10000],
      ['a screen that is not text', JSON.stringify({ ...good, screen: 5 }), 10000],
      ['older than the grace period', JSON.stringify(good), 10000 + 60001],
      ['from the future', JSON.stringify(good), 9999],
    ]) {
      const storage = new FakeStorage();
      storage.items.set(storedKey(url), text);
      assert.equal(takeSession(storage, url, 60000, now), null, what);
      assert.equal(storage.items.size, 0, what);
    }
    const storage = new FakeStorage();
    storage.items.set(storedKey(url), JSON.stringify(good));
    assert.deepEqual(takeSession(storage, url, 60000, 10000 + 60000), good);
  });

  test("taking a record removes other consoles' records that no server would take up any more", () => {
    const storage = new FakeStorage();
    const now = maxKeptMs + 5000;
    const other = (u, at) => storage.items.set(storedKey(u), JSON.stringify({ ...session, url: u, screen: null, at }));
    other('ws://a/ws', now - maxKeptMs);
    other('ws://b/ws', now - maxKeptMs - 1);
    storage.items.set(storedKey('ws://c/ws'), 'not a record');
    storage.items.set('font', '15');
    assert.equal(takeSession(storage, url, 60000, now), null);
    assert.deepEqual([...storage.items.keys()].sort(), ['font', storedKey('ws://a/ws')]);
  });
});

// The pages of one origin, each with a channel on the fake hub; a message reaches every other
// open channel a turn later, as BroadcastChannel's do.
function hub() {
  const channels = new Set();
  return () => {
    const channel = {
      onmessage: null,
      postMessage(data) {
        for (const other of channels) {
          if (other !== channel) setTimeout(() => other.onmessage?.({ data: structuredClone(data) }), 1);
        }
      },
      close() { channels.delete(channel); },
    };
    channels.add(channel);
    return channel;
  };
}

describe('claiming a kept session', () => {
  beforeEach(() => mock.timers.enable({ apis: ['setTimeout'] }));
  afterEach(() => mock.timers.reset());

  // Resolves `claims.held(route)`, moving the mock clock on until it settles.
  async function ask(claims, route) {
    let answer;
    claims.held(route).then((a) => { answer = a; });
    for (let t = 0; t <= claimWaitMs && answer === undefined; t++) {
      mock.timers.tick(1);
      await Promise.resolve();
    }
    return answer;
  }

  test('an open page that holds the session answers; one gone or holding another does not', async () => {
    const open = hub();
    const routes = { a: 'aaaaaaaaaaaaaaaa', b: 'bbbbbbbbbbbbbbbb' };
    let held = routes.a;
    const live = new Claims({ open, holds: (route) => route === held });
    const other = new Claims({ open, holds: () => false });
    const fresh = new Claims({ open, holds: () => false });
    assert.equal(await ask(fresh, routes.a), true);
    assert.equal(await ask(fresh, routes.b), false);
    // The live page moved on to another session (Reconnect): the old one is free.
    held = routes.b;
    assert.equal(await ask(fresh, routes.a), false);
    assert.equal(await ask(fresh, routes.b), true);
    // Gone (pagehide, or into the back/forward cache): it answers nothing; back, it does.
    live.pause();
    assert.equal(await ask(fresh, routes.b), false);
    live.listen();
    assert.equal(await ask(fresh, routes.b), true);
    other.pause();
  });

  test('two pages asking for the same session at once both leave it alone', async () => {
    const open = hub();
    const route = 'cccccccccccccccc';
    const first = new Claims({ open, holds: () => false });
    const second = new Claims({ open, holds: () => false });
    const answers = [];
    first.held(route).then((a) => answers.push(['first', a]));
    second.held(route).then((a) => answers.push(['second', a]));
    for (let t = 0; t <= claimWaitMs; t++) {
      mock.timers.tick(1);
      await Promise.resolve();
    }
    assert.deepEqual(answers.sort(), [['first', true], ['second', true]]);
    // Once done asking, neither counts as holding it.
    const third = new Claims({ open, holds: () => false });
    assert.equal(await ask(third, route), false);
  });

  test('without BroadcastChannel nobody is asked: the session is free at once', async () => {
    const claims = new Claims({ open: () => { throw new ReferenceError('BroadcastChannel is not defined'); }, holds: () => true });
    assert.equal(await claims.held('dddddddddddddddd'), false);
  });
});
