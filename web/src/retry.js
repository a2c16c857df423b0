// wsconsole.v2: when to try again to take up a session whose connection dropped. The session
// waits on the server for its grace period, and the page tries until then: the first try at
// once, then after these pauses, the last one repeated.
export const retryDelaysMs = [0, 250, 500, 1000, 2000, 4000];
// A try whose connection has not opened by then is given up (a network that drops what is
// sent to it answers nothing), and the next one follows.
export const retryOpenMs = 5000;

// The tries of one outage, from when the connection dropped.
export class Retry {
  constructor(graceSeconds, now = () => Date.now()) {
    this.now = now;
    this.since = now();
    this.until = this.since + graceSeconds * 1000;
    this.attempts = 0;
    this.timer = 0; // the timer of the next try, 0 when none is set
  }

  // The pause before the next try, or null when the grace period would be over by then.
  next() {
    const delay = retryDelaysMs[Math.min(this.attempts, retryDelaysMs.length - 1)];
    if (this.now() + delay >= this.until) return null;
    this.attempts += 1;
    return delay;
  }
}
