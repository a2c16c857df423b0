// wsconsole.v2's flow control: what the page acknowledges and when, and the window it asks for
// from the rate at which the terminal parses. A fake terminal parses a write when the test
// releases it; the timers and the clock are node's mock ones.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { FlowControl, lazyAckMs, maxWindow, minWindow, startWindow } from '../src/flow.js';
import { FakeTerminal } from './fake-terminal.mjs';

const KiB = 1024;
const output = (n) => {
  const m = new Uint8Array(n + 1).fill(0x78);
  m[0] = 0x6f; // 'o'
  return m;
};

let term;
let sent;
let identities;
let flow;

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
  term = new FakeTerminal();
  sent = [];
  identities = [];
  flow = new FlowControl(term, (m) => sent.push(m), (id) => identities.push(id), () => Date.now());
});
afterEach(() => mock.timers.reset());

describe('flow control', () => {
  test('a quarter of the window parsed is acknowledged at once, the rest after a short wait', () => {
    flow.message(output(40 * KiB));
    flow.message(output(40 * KiB));
    assert.equal(flow.received, 80 * KiB);
    term.release(1);
    // 40 KiB is less than a quarter of 256 KiB, and more is on its way into the terminal.
    assert.deepEqual(sent, []);
    mock.timers.tick(lazyAckMs * 4);
    assert.deepEqual(sent, []);
    term.release(1);
    assert.deepEqual(sent, [`a${80 * KiB}`]);
    assert.equal(flow.acked, 80 * KiB);
    // What follows is small: acknowledged once the terminal is done and the wait is over.
    flow.message(output(5));
    term.release();
    mock.timers.tick(lazyAckMs - 1);
    assert.deepEqual(sent, [`a${80 * KiB}`]);
    mock.timers.tick(1);
    assert.deepEqual(sent, [`a${80 * KiB}`, `a${80 * KiB + 5}`]);
    mock.timers.tick(lazyAckMs * 10);
    assert.equal(sent.length, 2);
  });

  test('an acknowledgement put off leaves with the next message the page sends, and only once', () => {
    flow.message(output(3)); // an echo
    term.release();
    // The page sends a key: it calls acknowledge() first.
    flow.acknowledge();
    assert.deepEqual(sent, ['a3']);
    mock.timers.tick(lazyAckMs);
    flow.acknowledge();
    assert.deepEqual(sent, ['a3']);
  });

  test('the window follows the parse rate, within its floor and ceiling, and moves only by more than a quarter', () => {
    // Bytes parsed in one busy second: the rate, and so the window asked for (0.2 s of it).
    for (const [bytes, want] of [
      [32 * KiB, null], // too little to tell: no rate
      [64 * KiB, `w${minWindow}`],
      [1200 * KiB, null], // 240 KiB: within a quarter of the starting 256 KiB
      [2 * 1024 * KiB, `w${Math.round(2 * 1024 * KiB * 0.2)}`],
      [30 * 1024 * KiB, `w${maxWindow}`],
    ]) {
      mock.timers.reset();
      mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
      sent = [];
      flow = new FlowControl(term, (m) => sent.push(m), () => {}, () => Date.now());
      flow.message(output(bytes));
      mock.timers.tick(1000);
      term.release();
      assert.equal(flow.rate, bytes >= 64 * KiB ? bytes : 0, `${bytes}`);
      assert.deepEqual(sent.filter((m) => m[0] === 'w'), want ? [want] : [], `${bytes}`);
      assert.equal(flow.window, want ? Number(want.slice(1)) : startWindow);
    }
  });

  test('time the terminal had nothing to parse does not count against its rate', () => {
    for (let i = 0; i < 2; i++) {
      flow.message(output(64 * KiB));
      mock.timers.tick(500);
      term.release();
      // Idle for ten seconds.
      mock.timers.tick(10000);
    }
    assert.equal(flow.rate, 128 * KiB);
  });

  test('behind a long link the window reaches what the terminal parses in 0.2 s within a few round trips', () => {
    // A server that keeps a window of output on its way in 64 KiB messages, 25 ms each way,
    // and a terminal that parses `perMs` bytes a millisecond. The window, not the terminal,
    // sets the pace from the start: a fast terminal is busy 4 ms of each 50 ms round trip.
    const link = (perMs) => {
      const server = { sent: 0, acked: 0, window: startWindow };
      const terminal = {
        busyUntil: 0,
        write(data, done) {
          this.busyUntil = Math.max(Date.now(), this.busyUntil) + data.length / perMs;
          setTimeout(done, this.busyUntil - Date.now());
        },
      };
      const pump = () => {
        while (server.sent - server.acked < server.window) {
          const n = Math.min(64 * KiB, server.window - (server.sent - server.acked));
          server.sent += n;
          setTimeout(() => page.message(output(n)), 25);
        }
      };
      const page = new FlowControl(terminal, (m) => setTimeout(() => {
        const value = Number(m.slice(1));
        if (m[0] === 'a') server.acked = Math.max(server.acked, value);
        if (m[0] === 'w') server.window = value;
        pump();
      }, 25), () => {}, () => Date.now());
      pump();
      return { page, server };
    };
    for (const [perMs, want] of [
      [64 * KiB, maxWindow], // 62.5 MiB/s: 0.2 s of it is above the ceiling
      [512, 102400], // 0.5 MB/s: a smaller window than the starting one
    ]) {
      mock.timers.reset();
      mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
      const { page, server } = link(perMs);
      while (page.parsed < 2 * 1024 * KiB && Date.now() < 60000) mock.timers.tick(1);
      assert.equal(page.rate, perMs * 1000, `${perMs}`);
      assert.equal(page.window, want, `${perMs}`);
      assert.equal(server.window, want, `${perMs}: the server holds to the window asked for`);
    }
  });

  test('the identity and the end are read; unknown types and empty output are left alone', async () => {
    flow.message('s' + 'c0'.repeat(32));
    flow.message(Uint8Array.of(0x6f).buffer);
    flow.message(new TextEncoder().encode('znews'));
    flow.message(new TextEncoder().encode('ohi\r\n').buffer);
    assert.deepEqual(identities, ['c0'.repeat(32)]);
    assert.equal(term.writes.length, 1);
    assert.equal(flow.end, null);
    let settled = false;
    const done = flow.settled().then(() => { settled = true; });
    await Promise.resolve();
    assert.equal(settled, false);
    term.release();
    await done;
    assert.equal(term.text, 'hi\r\n');
    flow.message('xsignal 15');
    assert.equal(flow.end, 'ended by signal 15 (SIGTERM)');
  });
});
