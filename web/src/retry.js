// wsconsole.v2: when to try again to take up a session whose connection dropped. The session
// waits on the server for its grace period, and the page tries until then: the first try at
// once, then these pauses from the start of one try to the start of the next, the last one
// repeated. A try against a network that is away costs next to nothing (a refused or failed
// connection, a few packets), and trying every half second puts the session back within about
// half a second of the network's return, however long it was away.
export const retryDelaysMs = [0, 250, 500];
// A try whose connection has not opened by then is given up (a network that drops what is
// sent to it answers nothing). The next tries do not wait for it.
export const retryOpenMs = 5000;
// The most tries under way at once, for a network that leaves them all unanswered.
export const maxTries = 8;
// The tries that open a socket straight away; the later ones ask the server first whether it
// answers (transports/probe.js), each for probeMs at most, so that no more than five are
// under way at once (a browser opens at most six connections to one server for HTTP).
export const directTries = 2;
export const probeMs = 2500;
export const maxProbes = 6;

// The tries of one outage, from when the connection dropped.
export class Retry {
  constructor(graceSeconds, now = () => Date.now()) {
    this.now = now;
    this.since = now();
    this.until = this.since + graceSeconds * 1000;
    this.attempts = 0; // tries scheduled
    this.started = 0; // tries started (on the schedule, and at once when the page has reason to)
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
