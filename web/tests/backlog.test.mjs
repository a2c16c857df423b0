// The plain protocol's backlog: the page reads on below the high mark, and once above it waits
// until the terminal has parsed its way down to the low mark.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Backlog, highWater, lowWater } from '../src/backlog.js';
import { FakeTerminal } from './fake-terminal.mjs';

const settledNow = async (promise) => {
  let done = false;
  promise.then(() => { done = true; });
  for (let i = 0; i < 3; i++) await Promise.resolve();
  return done;
};

describe('backlog', () => {
  test('room to read above the high mark only once down to the low mark', async () => {
    const term = new FakeTerminal();
    const backlog = new Backlog(term);
    const chunk = 'x'.repeat(32 * 1024);
    while (backlog.pending < highWater - chunk.length) backlog.message(chunk);
    assert.equal(await settledNow(backlog.room()), true);
    backlog.message(chunk);
    assert.equal(backlog.pending, highWater);
    const room = backlog.room();
    assert.equal(await settledNow(room), false);
    // Parsed down to just above the low mark: still waiting.
    term.release((highWater - lowWater) / chunk.length - 1);
    assert.equal(backlog.pending, lowWater + chunk.length);
    assert.equal(await settledNow(room), false);
    term.release(1);
    assert.equal(backlog.pending, lowWater);
    assert.equal(await settledNow(room), true);
    term.release();
    assert.equal(backlog.pending, 0);
  });

  test('a character cut between two binary messages reaches the terminal whole', () => {
    const term = new FakeTerminal();
    const backlog = new Backlog(term);
    const euro = new TextEncoder().encode('1 \u20ac 2');
    backlog.message(euro.slice(0, 3).buffer);
    backlog.message(euro.slice(3).buffer);
    backlog.message('text as it came');
    term.release();
    assert.equal(term.text, '1 \u20ac 2text as it came');
  });
});
