// When the page tries again to take up a dropped session: the pauses between tries, and the
// end of the grace period, past which it does not try.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { Retry } from '../src/retry.js';

beforeEach(() => mock.timers.enable({ apis: ['Date'], now: 1_000_000 }));
afterEach(() => mock.timers.reset());

// The pauses of one outage in which each try fails `tryMs` after it starts.
function pauses(graceSeconds, tryMs = 0) {
  const retry = new Retry(graceSeconds);
  const got = [];
  for (let delay = retry.next(); delay !== null; delay = retry.next()) {
    got.push(delay);
    mock.timers.tick(delay + tryMs);
  }
  assert.equal(retry.attempts, got.length);
  return got;
}

const fours = (n) => Array(n).fill(4000);

describe('the retry schedule', () => {
  test('the pauses between tries, until the grace period would be over', () => {
    for (const [grace, tryMs, want] of [
      [0, 0, []],
      [1, 0, [0, 250, 500]],
      [4, 0, [0, 250, 500, 1000, 2000]],
      [60, 0, [0, 250, 500, 1000, 2000, ...fours(14)]],
      // Tries that each take a second to fail leave fewer of them.
      [60, 1000, [0, 250, 500, 1000, 2000, ...fours(10)]],
      [600, 0, [0, 250, 500, 1000, 2000, ...fours(149)]],
    ]) {
      const got = pauses(grace, tryMs);
      assert.deepEqual(got, want, `grace ${grace} s, tries of ${tryMs} ms`);
    }
  });
});
