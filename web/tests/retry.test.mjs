// When the page tries again to take up a dropped session: the pauses between tries, and the
// end of the grace period, past which it does not try.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { Retry } from '../src/retry.js';

beforeEach(() => mock.timers.enable({ apis: ['Date'], now: 1_000_000 }));
afterEach(() => mock.timers.reset());

// The pauses from the start of one try to the next, over one outage.
function pauses(graceSeconds) {
  const retry = new Retry(graceSeconds);
  const got = [];
  for (let delay = retry.next(); delay !== null; delay = retry.next()) {
    got.push(delay);
    mock.timers.tick(delay);
  }
  assert.equal(retry.attempts, got.length);
  return got;
}

const halves = (n) => Array(n).fill(500);

describe('the retry schedule', () => {
  test('the pauses between tries, until the grace period would be over', () => {
    // Tries start at 0, 0.25, 0.75, 1.25 s... while the grace period lasts.
    for (const [grace, want] of [
      [0, []],
      [1, [0, 250, 500]],
      [4, [0, 250, ...halves(7)]],
      [60, [0, 250, ...halves(119)]],
      [600, [0, 250, ...halves(1199)]],
    ]) assert.deepEqual(pauses(grace), want, `grace ${grace} s`);
  });
});
