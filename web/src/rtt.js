// The link's round-trip time, from the echo of keys: the time from a key sent to the next
// output received, smoothed as TCP smooths its own (RFC 6298): SRTT moves by 1/8 of each
// sample's difference from it, RTTVAR (the mean deviation) by 1/4. The bar shows it, and
// window.wsconsole.rtt gives it.
export const alpha = 1 / 8;
export const beta = 1 / 4;
// A key whose next output comes later than this was most likely not echoed (a password, a
// key a program takes silently): its sample is dropped rather than taken for the link's.
export const maxSampleMs = 3000;

export class RoundTrip {
  constructor() {
    this.srtt = null; // ms, null before the first sample
    this.rttvar = null;
    this.last = null; // the last sample taken
    this.samples = 0;
    this.pending = null; // when the key being timed was sent
  }

  // A key went out at `now` (ms). Keys sent before the output that follows the first are
  // timed with it: the first one's time is the one kept.
  sent(now) {
    if (this.pending === null) this.pending = now;
  }

  // Output came in at `now`: the round trip of the key being timed, if any.
  received(now) {
    if (this.pending === null) return;
    const sample = now - this.pending;
    this.pending = null;
    if (sample < 0 || sample > maxSampleMs) return;
    this.add(sample);
  }

  add(sample) {
    this.last = sample;
    this.samples += 1;
    if (this.srtt === null) {
      this.srtt = sample;
      this.rttvar = sample / 2;
      return;
    }
    this.rttvar += beta * (Math.abs(this.srtt - sample) - this.rttvar);
    this.srtt += alpha * (sample - this.srtt);
  }

  // The connection dropped or changed: a key in flight will get no echo on it. The estimate
  // is kept; a resumed session mostly takes the same path.
  forget() {
    this.pending = null;
  }
}

// How the bar shows a round trip: tenths of a millisecond below 10 ms, whole ones above,
// seconds from 10 s; '' before there is any.
export function formatRtt(ms) {
  if (ms === null || !Number.isFinite(ms)) return '';
  if (ms < 9.95) return `${ms.toFixed(1)} ms`;
  if (ms < 9999.5) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(0)} s`;
}

// The timer as an xterm.js addon: keys are the terminal's data while `live()` says they reach
// the server, output is what the terminal has parsed (an echo right after a key is parsed at
// once). `now` is the clock, performance.now in the page; `changed(rtt)` hears of each sample.
export class EchoTimer {
  constructor({ rtt = new RoundTrip(), live = () => true, now = () => performance.now(), changed = () => {} } = {}) {
    this.rtt = rtt;
    this.live = live;
    this.now = now;
    this.changed = changed;
    this.disposables = [];
  }

  activate(term) {
    this.disposables.push(term.onData(() => {
      if (this.live()) this.rtt.sent(this.now());
    }));
    this.disposables.push(term.onWriteParsed(() => {
      if (this.rtt.pending === null) return;
      const before = this.rtt.samples;
      this.rtt.received(this.now());
      if (this.rtt.samples !== before) this.changed(this.rtt);
    }));
  }

  dispose() {
    for (const d of this.disposables.splice(0)) d.dispose();
  }
}
