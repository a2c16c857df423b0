// The session: one console session of the page, over one connection after another, in one
// of four states (the bar shows which): connecting, connected, reconnecting (a wsconsole.v2
// session whose connection dropped, waiting on the server while the page tries to take it
// up again) and disconnected (over: the command ended, the server went away, a plain
// session was cut, a resume failed; `connect` starts a new one).
import { Backlog } from './backlog.js';
import { plainMessages, takenOverCode, v2Messages, v2Token, wantedHints } from './codecs.js';
import { FlowControl, maxWindow, minWindow, startWindow } from './flow.js';
import { directTries, maxProbes, maxTries, probeMs, Retry, retryOpenMs } from './retry.js';
import { defaultGraceSeconds, routeKey, sessionUrl } from './settings.js';
import { probe } from './transports/probe.js';
import { openStream } from './transports/stream.js';
import { openWebSocket } from './transports/websocket.js';
import { openWorker } from './transports/worker.js';

export const states = ['connecting', 'connected', 'reconnecting', 'disconnected'];

const browserTransports = { stream: openStream, websocket: openWebSocket, worker: openWorker, probe };

export class Session {
  // `url`: the console's; `settings`: pageSettings'; `term`: the terminal (xterm.js's
  // Terminal: write, reset, focus, cols, rows); `fit`: fits the terminal to its element;
  // `onState(state, text)`: told of every change of state, with what the bar says.
  // `transports` replaces the browser's (stream, websocket, worker, probe), as the tests do.
  // `predict`: the prediction engine (predict.js), told of the server's echo hints and of
  // every input sent after them.
  constructor(url, settings, { term, fit = () => {}, onState = () => {}, transports = browserTransports, predict = null }) {
    this.url = url;
    this.transport = settings.transport;
    this.workers = settings.workers;
    this.protocols = settings.protocols;
    this.keepaliveMs = settings.keepaliveMs;
    this.graceSeconds = settings.graceSeconds;
    this.term = term;
    this.fit = fit;
    this.onState = onState;
    this.transports = transports;
    this.predict = predict;
    this.state = 'disconnected';
    this.statusText = 'not connected';
    // Told of every message the page sends on a live connection.
    this.listeners = new Set();
    // The connection in use or being opened, and whether the session runs on it (a resume
    // runs once the server has answered it).
    this.link = null;
    this.live = false;
    // The session: its routing key, and under wsconsole.v2 its identity (in memory only) and
    // its output's bookkeeping, which outlive any one connection.
    this.session = null;
    // While the page tries to resume a dropped session: its Retry, and the tries whose
    // connections have not opened yet. The first of them to open carries the resume; the
    // others are given up.
    this.retry = null;
    this.tries = new Set();
    this.probes = 0; // asked and not answered yet
    // The try opened on a probe's answer, until it opens or fails: no other starts meanwhile.
    this.confirmed = null;
    // The protocol of the current session ('plain' or 'wsconsole.v2'), its messages, and
    // where its output goes (a Backlog or a FlowControl).
    this.protocol = null;
    this.messages = plainMessages;
    this.output = null;
    this.keepalive = 0;
  }

  // Keystrokes and pastes.
  input(text) {
    this.send(this.messages.input(text));
    if (this.live) this.predict?.input(text);
  }

  // Mouse reports that are raw bytes rather than text.
  binaryInput(bytes) {
    this.send(this.messages.binaryInput(bytes));
    if (this.live) this.predict?.input(bytes);
  }

  send(data) {
    if (!this.live) return;
    // Under wsconsole.v2 an acknowledgement put off goes first, in the same turn.
    this.output?.acknowledge?.();
    this.link.send(data);
    for (const listener of this.listeners) listener(data);
    this.armKeepalive();
  }

  sendSize() {
    this.send(this.messages.resize(this.term.cols, this.term.rows));
  }

  // A keepalive after a quiet spell: the server ignores it, a proxy sees traffic.
  armKeepalive() {
    clearTimeout(this.keepalive);
    if (this.keepaliveMs) this.keepalive = setTimeout(() => this.send(this.messages.keepalive()), this.keepaliveMs);
  }

  setState(state, text) {
    this.state = state;
    this.statusText = text;
    this.onState(state, text);
  }

  // A new session: a clear terminal and a routing key of its own. `note`, if any, goes after
  // what the bar says once it is connected (why this is a new session).
  connect(note = null) {
    this.stopRetry();
    try {
      this.link?.close();
    } catch {
      // Already closing.
    }
    this.term.reset();
    this.session = { route: routeKey(), identity: null, flow: null, restored: false, note };
    this.open(this.protocols, false);
  }

  // Takes up a wsconsole.v2 session that an earlier page of this tab had (keep.js): its
  // routing key, identity, the count of output its terminal had parsed and the window it had
  // asked for. The terminal already shows the screen as it was; the session resumes from the
  // count as after a dropped connection. If the server no longer has it, a new session starts.
  restore({ route, identity, count, window }) {
    this.stopRetry();
    const session = { route, identity, flow: null, restored: true, note: null };
    this.session = session;
    const flow = this.newFlow(session);
    flow.received = flow.parsed = flow.acked = count;
    if (Number.isSafeInteger(window) && window >= minWindow && window <= maxWindow) flow.window = window;
    this.protocol = v2Token;
    this.messages = v2Messages;
    this.output = flow;
    this.reconnect();
  }

  // A wsconsole.v2 session's flow control, whose acknowledgements go on whichever of its
  // connections is live.
  newFlow(session) {
    const send = (data) => { if (this.session === session) this.send(data); };
    const flow = new FlowControl(this.term, send, (id) => this.identified(session, id));
    session.flow = flow;
    const predict = this.predict;
    if (predict) {
      flow.hints = {
        // The server offers hints on every connection, right after its identity: the page
        // asks for them, and counts its input from here.
        offered: (letters) => {
          if (this.session !== session || !this.live) return;
          const asked = [...wantedHints].filter((h) => letters.includes(h)).join('');
          this.send(v2Messages.hints(asked));
          predict.offered(asked);
        },
        echoed: (n, at) => { if (this.session === session) predict.echoed(n, at); },
        mode: (letters) => { if (this.session === session && predict.hints) predict.setMode(letters); },
      };
    }
    return flow;
  }

  // A new connection, or none: what was predicted goes, and so do the hints of the last one.
  dropHints() {
    this.predict?.reset();
    if (this.session?.flow) this.session.flow.echoes = [];
  }

  // What the page needs to take this session up later, or null when there is nothing to take
  // up: a wsconsole.v2 session that has told the page its identity and has not ended.
  kept() {
    const s = this.session;
    if (!s?.identity || !s.flow || s.flow.end || this.state === 'disconnected' || !this.graceSeconds) return null;
    return { url: this.url, route: s.route, identity: s.identity, count: s.flow.parsed, window: s.flow.window };
  }

  // The page is being unloaded (reloaded, or its tab closed: the page cannot tell which). The
  // session is to wait on the server only as long as a reload takes, `seconds`, not its whole
  // grace period: a closed tab's command is hung up soon after. The next page of the tab, if
  // there is one, asks for the grace period again once it has the session.
  leaving(seconds) {
    if (this.live && this.protocol === v2Token && this.graceSeconds > seconds) this.send(v2Messages.grace(seconds));
  }

  // Whether this page holds the session of `route` (it answers pages that ask, keep.js).
  holds(route) {
    return this.session?.route === route && this.state !== 'disconnected';
  }

  // Opens a connection of the current session: a new one, or (`resume`) one that takes up
  // the session where the terminal left off.
  // Browsers fail a handshake in which they offered a protocol and the server selected none,
  // as a server from before wsconsole.v2 does: for a new session the page then tries once
  // more offering nothing.
  open(protocols, resume) {
    const session = this.session;
    this.dropHints();
    if (!resume) {
      this.setState('connecting', `connecting to ${this.url}`);
      this.protocol = null;
      this.output = null;
    }
    this.live = false;
    // WebSocketStream for the plain protocol, whose pace it sets by reading only what the
    // terminal has room for. Under wsconsole.v2 the window bounds the output and the page
    // reads every message as it comes, so the plain WebSocket serves as well (in a worker
    // where asked); and Chromium's WebSocketStream took the renderer down when a connection
    // was reset in the middle of a stream of output, which is what a resume starts from.
    let open = this.transports[this.transport === 'stream' ? 'stream' : 'websocket'];
    if (protocols.includes(v2Token)) open = this.transports[this.workers ? 'worker' : 'websocket'];
    const link = open(sessionUrl(this.url, session.route, resume), protocols, {
      // Returns where the connection's messages go.
      opened: (protocol) => {
        if (resume && this.tries.delete(link) && !this.link) {
          // The first try to open: the others are given up, and this one carries the resume.
          this.link = link;
          this.dropTries();
        }
        if (this.link !== link) {
          link.close();
          return { message() {} };
        }
        if (resume) {
          // The first message: who the page is and how much of the output it has parsed.
          // The session runs again once the server answers with the identity.
          link.send(v2Messages.resume(session.identity, session.flow.parsed));
          return session.flow;
        }
        const v2 = protocol === v2Token;
        const output = v2 ? this.newFlow(session) : new Backlog(this.term);
        this.protocol = v2 ? v2Token : 'plain';
        this.messages = v2 ? v2Messages : plainMessages;
        this.output = output;
        this.live = true;
        this.setState('connected', `connected to ${this.url}${session.note ? ` (${session.note})` : ''}`);
        if (v2 && this.graceSeconds !== defaultGraceSeconds) this.send(v2Messages.grace(this.graceSeconds));
        this.fit();
        this.sendSize();
        this.term.focus();
        return output;
      },
      closed: (code, reason) => {
        if (this.tries.delete(link)) {
          // A try that never opened: the next ones follow on their schedule.
          if (this.confirmed === link) this.confirmed = null;
          this.retryFailed();
          return;
        }
        if (this.link !== link) return;
        this.link = null;
        this.live = false;
        this.dropHints();
        clearTimeout(this.keepalive);
        if (code === null && protocols.length && !resume) {
          this.open([], false);
          return;
        }
        if (resume && session.restored && code !== null && code !== 1006) {
          // The server refused the session kept from before the page was loaded (it has ended,
          // or its grace period is over): a new one, as when the page has nothing kept.
          this.connect('a new session: the earlier one had ended');
          return;
        }
        // A connection that dropped (no close frame) or could not be opened: the session
        // waits on the server, unless it has ended or never told the page who it is.
        const dropped = code === null || code === 1006;
        if (dropped && session.identity && !session.flow.end && this.graceSeconds > 0) {
          if (this.retry) this.retryFailed();
          else this.reconnect();
          return;
        }
        this.ended(code, reason);
      },
    });
    if (!resume) {
      this.link = link;
      return;
    }
    this.tries.add(link);
    if (link.abort) setTimeout(() => { if (this.tries.has(link)) link.abort(); }, retryOpenMs);
    return link;
  }

  // The server's identity message: the first message of every connection of a session.
  identified(session, identity) {
    if (this.session !== session) return;
    if (!session.identity) {
      session.identity = identity;
      return;
    }
    if (this.live) return;
    // The answer to a resume: the session runs on this connection.
    this.stopRetry();
    // A page that took up the session of the one before it starts with the keys going to it,
    // and asks for its grace period again (the page before it shortened it as it went).
    const restored = session.restored;
    session.restored = false;
    this.live = true;
    this.setState('connected', `connected to ${this.url}`);
    // The server does not know the terminal's size; the window it has is the last one it got.
    this.fit();
    this.sendSize();
    if (session.flow.window !== startWindow) this.send(v2Messages.window(session.flow.window));
    if (restored) {
      this.send(v2Messages.grace(this.graceSeconds));
      this.term.focus();
    }
  }

  // The connection dropped, and the session waits on the server: the page tries to take it
  // up again, the first try at once, then on the schedule of the Retry, for as long as the
  // server keeps the session.
  reconnect() {
    this.retry = new Retry(this.graceSeconds);
    this.setState('reconnecting', `reconnecting to ${this.url} (attempt 1)`);
    this.schedule();
  }

  // The timer of the next try. A try starts on its time whether or not the ones before it
  // have failed yet: a try stuck on a network that answers nothing does not hold up the
  // next, which may find the network back.
  schedule() {
    const retry = this.retry;
    const delay = retry.next();
    if (delay === null) {
      // No try would start within the grace period: those under way may still get through.
      retry.timer = 0;
      this.retryFailed();
      return;
    }
    retry.timer = setTimeout(() => {
      if (this.retry !== retry) return;
      this.schedule();
      this.resumeNow();
    }, delay);
  }

  // A try failed (or, from schedule, the last one has started): once none is left under way
  // and none is to come, the session could not be resumed.
  retryFailed() {
    if (!this.retry || this.retry.timer || this.tries.size || this.probes || this.link) return;
    this.retry = null;
    this.ended(null, '', 'the session could not be resumed in time');
  }

  // A try, once the terminal has parsed what it was given: the count the page presents is
  // what it has parsed, and the server sends what follows it. Called on the schedule, and at
  // once when the page has a reason to think the network is back (online, shown again,
  // focused, restored from the back/forward cache). The first tries open a socket straight
  // away (most drops are over by then); the later ones ask first whether the server answers
  // (transports/probe.js says why) and open one only when it does.
  async resumeNow() {
    const { session, retry } = this;
    const going = () => this.session === session && this.retry === retry && !this.link && !this.confirmed
      && this.tries.size < maxTries;
    if (!retry || !going()) return;
    await session.flow.settled();
    const asks = retry.started >= directTries;
    if (!going() || (asks && this.probes >= maxProbes)) return;
    retry.started += 1;
    this.setState('reconnecting', `reconnecting to ${this.url} (attempt ${retry.started})`);
    if (asks) {
      this.probes += 1;
      const answered = await this.transports.probe(sessionUrl(this.url, session.route, false), probeMs);
      this.probes -= 1;
      if (!answered || !going()) {
        this.retryFailed();
        return;
      }
      // The server answers, so the sockets still being opened are stuck where the network
      // was (and a browser opens one WebSocket to a server at a time: they would hold up the
      // next). The one opened now is left to open, or fail, before any other starts.
      this.dropTries();
      this.confirmed = this.open([v2Token], true);
      return;
    }
    this.open([v2Token], true);
  }

  // Gives up the tries under way, which have not opened.
  dropTries() {
    for (const link of this.tries) link.abort?.();
    this.tries.clear();
    this.confirmed = null;
  }

  stopRetry() {
    clearTimeout(this.retry?.timer);
    this.retry = null;
    this.dropTries();
  }

  // The session is over: the bar and the terminal say why, and the button offers a new one.
  ended(code, reason, because = null) {
    this.stopRetry();
    const end = this.output?.end;
    let why = `closed with code ${code}${reason ? ` (${reason})` : ''}`;
    if (because) why = because;
    else if (code === null) why = `could not connect to ${this.url}`;
    else if (end) why = end;
    else if (code === takenOverCode) why = 'session taken over by another connection';
    else if (code === 1006) why = 'the connection ended';
    this.setState('disconnected', `disconnected: ${why}`);
    if (code === takenOverCode) {
      // The session goes on, elsewhere.
      this.term.write(`\r\n\x1b[2m[${why}]\r\n[press Reconnect for a new session]\x1b[0m\r\n`);
      return;
    }
    if (end) this.term.write(`\r\n\x1b[2m[${end}]\x1b[0m`);
    this.term.write('\r\n\x1b[2m[session ended; press Reconnect for a new one]\x1b[0m\r\n');
  }
}
