// The round trip from the echo of keys: the smoothing, which keys are timed, and the addon.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { EchoTimer, formatRtt, maxSampleMs, RoundTrip } from '../src/rtt.js';

// Feeds [sent, received] pairs and returns the estimate.
function after(pairs) {
  const rtt = new RoundTrip();
  for (const [s, r] of pairs) {
    rtt.sent(s);
    rtt.received(r);
  }
  return rtt;
}

describe('round trip', () => {
  test('the first sample sets SRTT and half of it RTTVAR; later ones move them by 1/8 and 1/4', () => {
    const rtt = after([[0, 20]]);
    assert.deepEqual([rtt.srtt, rtt.rttvar, rtt.samples], [20, 10, 1]);
    rtt.sent(100);
    rtt.received(128); // 28: SRTT 20 + 8/8 = 21, RTTVAR 10 + (8 - 10)/4 = 9.5
    assert.deepEqual([rtt.srtt, rtt.rttvar, rtt.last], [21, 9.5, 28]);
    // A steady link converges on its round trip, and the deviation on nothing.
    const steady = after(Array.from({ length: 200 }, (_, i) => [i * 100, i * 100 + 12]));
    assert.ok(Math.abs(steady.srtt - 12) < 1e-6 && steady.rttvar < 1e-6, `${steady.srtt} ${steady.rttvar}`);
    // One slow echo among fast ones moves SRTT by an eighth of the difference.
    steady.sent(1e6);
    steady.received(1e6 + 92);
    assert.ok(Math.abs(steady.srtt - 22) < 1e-6, `${steady.srtt}`);
  });

  test('keys typed before the output come are timed from the first; output without a key is no sample', () => {
    const rtt = new RoundTrip();
    rtt.received(5);
    assert.equal(rtt.samples, 0);
    rtt.sent(10);
    rtt.sent(14);
    rtt.sent(18);
    rtt.received(25);
    rtt.received(26); // the rest of the echo
    assert.deepEqual([rtt.samples, rtt.srtt], [1, 15]);
  });

  test('a key with no echo for longer than the longest sample, and a key lost with its connection, are dropped', () => {
    const rtt = after([[0, 10]]);
    rtt.sent(100);
    rtt.received(100 + maxSampleMs + 1);
    assert.deepEqual([rtt.samples, rtt.srtt], [1, 10]);
    rtt.sent(5000);
    rtt.forget();
    rtt.received(9000);
    assert.deepEqual([rtt.samples, rtt.srtt], [1, 10]);
    // The next key after either is timed as usual.
    rtt.sent(10000);
    rtt.received(10010);
    assert.equal(rtt.samples, 2);
  });

  test('what the bar shows', () => {
    for (const [ms, want] of [[null, ''], [NaN, ''], [0.04, '0.0 ms'], [1.26, '1.3 ms'], [9.94, '9.9 ms'], [9.96, '10 ms'],
      [12.4, '12 ms'], [250.5, '251 ms'], [9999.4, '9999 ms'], [12000, '12 s']]) assert.equal(formatRtt(ms), want, String(ms));
  });

  test('the addon times the terminal\'s keys while live against the output it parses', () => {
    const on = {};
    const event = (name) => (f) => { on[name] = f; return { dispose: () => delete on[name] }; };
    let clock = 0;
    let live = false;
    const heard = [];
    const timer = new EchoTimer({ live: () => live, now: () => clock, changed: (rtt) => heard.push(rtt.srtt) });
    timer.activate({ onData: event('data'), onWriteParsed: event('parsed') });
    on.data('x'); // not live: the key is not sent
    clock = 50;
    on.parsed();
    assert.equal(timer.rtt.samples, 0);
    live = true;
    clock = 100;
    on.data('x');
    clock = 103;
    on.parsed();
    on.parsed();
    assert.deepEqual(heard, [3]);
    timer.dispose();
    assert.deepEqual(Object.keys(on), []);
  });
});
