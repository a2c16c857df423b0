// wsconsole.v2: the flow control of one session's output and its acknowledgements.
//
// Every output message goes to the terminal as it arrives (the window bounds what can come),
// and the page acknowledges what the terminal has parsed, counted in payload bytes: at once
// when a quarter of the window has been parsed since the last acknowledgement; otherwise,
// once the terminal has parsed all it was given, with the next message the page sends anyway
// (typing: the echo's acknowledgement rides with the next key) or after lazyAckMs, whichever
// comes first. So an echo costs no message and no wake-up of its own. It measures how fast
// the terminal parses and sets the window from that. One lasts as long as its session,
// across the connections that resume it: the counts are the session's.
import { endDescription, payloadText, readV2, v2Messages } from './codecs.js';

// The window is the most output the server keeps on its way unacknowledged. The page asks
// for what the terminal parses in windowSeconds, within the floor and the ceiling, so a
// Ctrl-C waits behind little, while a long link still carries output at full rate (25 ms
// each way needs a twentieth of a second's worth). Until the page has measured its parse
// rate the server's starting window applies.
export const startWindow = 256 * 1024;
export const minWindow = 64 * 1024;
export const maxWindow = 4 * 1024 * 1024;
export const windowSeconds = 0.2;
// The parse rate is taken over this much time during which the terminal had output to parse.
// A sample with less output than rateSampleBytes (typing, a prompt now and then) says more
// about timers than about parsing, and is dropped.
export const rateSampleMs = 1000;
export const rateSampleBytes = 64 * 1024;
export const lazyAckMs = 50;

export class FlowControl {
  // `term` takes write(bytes, parsed) as xterm.js's Terminal does; `send` takes the messages
  // the flow control sends (acknowledgements, windows); `identified` gets the session's
  // identity from the server. `now` is the clock of the parse rate, in milliseconds.
  constructor(term, send, identified, now = () => performance.now()) {
    this.term = term;
    this.send = send;
    this.identified = identified;
    this.now = now;
    // Resolved when the terminal has parsed all it was given.
    this.waiters = [];
    this.received = 0;
    this.parsed = 0;
    this.acked = 0;
    this.lazyAck = 0; // the timer of an acknowledgement put off, 0 when none is
    this.window = startWindow;
    this.rate = 0; // bytes per second of parsing, once measured
    this.busySince = 0;
    this.sample = { bytes: 0, ms: 0 };
    this.end = null; // how the command ended, once the server has said
    // Where the server's echo hints go ({ offered(letters), echoed(n, at), mode(letters) }),
    // and the echo acknowledgements waiting for the terminal to parse the output before them.
    this.hints = null;
    this.echoes = [];
  }

  message(value) {
    const { type, payload } = readV2(value);
    if (type === 'o') this.output(payload);
    else if (type === 's') this.identified(payloadText(payload));
    else if (type === 'x') this.end = endDescription(payloadText(payload));
    else if (type === 'e') this.echo(Number(payloadText(payload)));
    else if (type === 'h') this.hints?.offered(payloadText(payload));
    else if (type === 't') this.hints?.mode(payloadText(payload));
  }

  // `e N`: the echo of the first N input bytes stands in the output before it, so it is handed
  // on once the terminal has parsed that output, with the time it came.
  echo(n) {
    if (!this.hints || !Number.isSafeInteger(n)) return;
    const at = this.now();
    if (this.parsed === this.received) this.hints.echoed(n, at);
    else this.echoes.push({ n, at, mark: this.received });
  }

  output(payload) {
    const n = payload.length;
    if (n === 0) return;
    if (this.received === this.parsed) this.busySince = this.now();
    this.received += n;
    this.term.write(payload, () => this.parsedBytes(n));
  }

  parsedBytes(n) {
    this.parsed += n;
    // Time counts only while the terminal had output waiting: the parse rate, not the link's.
    const now = this.now();
    this.sample.bytes += n;
    this.sample.ms += now - this.busySince;
    this.busySince = now;
    if (this.sample.ms >= rateSampleMs) this.measure();
    if (this.parsed - this.acked >= this.window / 4) this.acknowledge();
    else if (this.parsed === this.received && !this.lazyAck) {
      this.lazyAck = setTimeout(() => this.acknowledge(), lazyAckMs);
    }
    if (this.parsed === this.received) for (const resolve of this.waiters.splice(0)) resolve();
    while (this.echoes.length && this.echoes[0].mark <= this.parsed) {
      const { n, at } = this.echoes.shift();
      this.hints?.echoed(n, at);
    }
  }

  // Resolves once the terminal has parsed everything it was given, so that what a resume
  // asks to have sent again starts right after it.
  settled() {
    if (this.parsed === this.received) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Called before every message the page sends, and by the timer: an acknowledgement put off
  // leaves now.
  acknowledge() {
    clearTimeout(this.lazyAck);
    this.lazyAck = 0;
    if (this.parsed === this.acked) return;
    this.acked = this.parsed;
    this.send(v2Messages.acknowledge(this.parsed));
  }

  measure() {
    const { bytes, ms } = this.sample;
    this.sample = { bytes: 0, ms: 0 };
    if (bytes < rateSampleBytes) return;
    this.rate = (bytes * 1000) / ms;
    const want = Math.round(Math.min(maxWindow, Math.max(minWindow, this.rate * windowSeconds)));
    if (Math.abs(want - this.window) > this.window / 4) {
      this.window = want;
      this.send(v2Messages.window(want));
    }
  }
}
