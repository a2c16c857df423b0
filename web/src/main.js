// The browser side of a console: an xterm.js terminal bound to one WebSocket session.
import { Terminal } from '@xterm/xterm';
import { ClipboardAddon } from '@xterm/addon-clipboard';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import '@xterm/xterm/css/xterm.css';
import './page.css';

// The protocol the page offers. A server that does not select it (one from before it, or
// ?protocol=1, which offers nothing) speaks the plain protocol.
const v2Token = 'wsconsole.v2';

// Plain protocol: a message that starts with these bytes sets the window size; COLS,ROWS
// follow.
const resizePrefix = '_zekresize';

// Plain protocol: output handed to xterm.js that it has not parsed yet, in characters. Above
// the high mark the page stops reading the socket until the terminal has parsed its way down
// to the low mark, so a flood waits in the network and in the server's bounded queue, where a
// Ctrl-C overtakes it, instead of in the page.
const highWater = 256 * 1024;
const lowWater = 64 * 1024;

// wsconsole.v2: the window is the most output the server keeps on its way unacknowledged. The
// page asks for what the terminal parses in windowSeconds, within the floor and the ceiling,
// so a Ctrl-C waits behind little, while a long link still carries output at full rate (25 ms
// each way needs a twentieth of a second's worth). Until the page has measured its parse rate
// the server's starting window applies.
const startWindow = 256 * 1024;
const minWindow = 64 * 1024;
const maxWindow = 4 * 1024 * 1024;
const windowSeconds = 0.2;
// The parse rate is taken over this much time during which the terminal had output to parse.
// A sample with less output than rateSampleBytes (typing, a prompt now and then) says more
// about timers than about parsing, and is dropped.
const rateSampleMs = 1000;
const rateSampleBytes = 64 * 1024;

// wsconsole.v2 message types from the server.
const identityType = 0x73; // 's'
const outputType = 0x6f; // 'o'
const endType = 0x78; // 'x'

// wsconsole.v2: a session whose connection drops waits on the server for its grace period,
// 60 s unless the page asks for another (?grace=SECONDS, at most 600), and the page
// reconnects by itself until then: the first try at once, then after these pauses, the last
// one repeated.
const defaultGraceSeconds = 60;
const maxGraceSeconds = 600;
const retryDelaysMs = [0, 250, 500, 1000, 2000, 4000];
// A try whose connection has not opened by then is given up (a network that drops what is
// sent to it answers nothing), and the next one follows.
const retryOpenMs = 5000;
// The close code of a connection whose session another connection has taken over.
const takenOverCode = 4001;

const defaultKeepaliveSeconds = 30;
const defaultFontSize = 15;
const fontSizeKey = 'wsconsole.fontSize';
const baseTitle = document.title;
// How xterm.js draws unless ?renderer= says otherwise.
const defaultRenderer = 'dom';

// Where the console lives: ?ws=ws://HOST:PORT/ws wins; else ?host= and ?port= (either may be
// left out); else the page's own host, or localhost:8080 when the page was opened from disk.
function consoleUrl(location) {
  const params = new URLSearchParams(location.search);
  const explicit = params.get('ws');
  if (explicit) return explicit;
  const served = location.protocol === 'http:' || location.protocol === 'https:';
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const host = params.get('host') || (served ? location.hostname : 'localhost');
  const port = params.get('port') || (served ? location.port : '8080');
  const hostPart = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `${scheme}//${hostPart}${port ? ':' + port : ''}/ws`;
}

// ?keepalive=SECONDS: after that long without sending, the page sends a keepalive, which the
// server ignores, so proxies that cut quiet connections keep the session; 0 turns it off.
// ?transport=websocket uses the plain WebSocket even where WebSocketStream exists.
// ?transport=worker puts a wsconsole.v2 socket in a worker: heavy output goes faster, each
// keystroke's echo takes longer.
// ?protocol=1 offers no protocol, so the server speaks the plain one (for comparisons).
// ?renderer=dom or ?renderer=webgl picks how xterm.js draws.
// ?grace=SECONDS sets how long a dropped session waits to be resumed (0: not at all).
function pageSettings(location) {
  const params = new URLSearchParams(location.search);
  const keepalive = Number(params.get('keepalive') ?? defaultKeepaliveSeconds);
  const grace = Number(params.get('grace') ?? defaultGraceSeconds);
  const streams = typeof WebSocketStream === 'function' && params.get('transport') !== 'websocket';
  const renderer = params.get('renderer');
  return {
    keepaliveMs: Number.isFinite(keepalive) && keepalive > 0 ? keepalive * 1000 : 0,
    transport: streams ? 'stream' : 'websocket',
    workers: typeof Worker === 'function' && params.get('transport') === 'worker',
    protocols: params.get('protocol') === '1' ? [] : [v2Token],
    renderer: renderer === 'dom' || renderer === 'webgl' ? renderer : defaultRenderer,
    graceSeconds: Number.isInteger(grace) && grace >= 0 ? Math.min(grace, maxGraceSeconds) : defaultGraceSeconds,
  };
}

// A session's routing key: random, new for every session and the same for its resumes, so
// that a load balancer hashing on it sends a resume to the server that holds the session.
// It is not the session's identity, which stays out of every URL.
function routeKey() {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The URL of one connection of a session: the console's URL with the routing key, and
// `resume` when it takes up a session that exists.
function sessionUrl(base, route, resume) {
  const url = new URL(base);
  url.searchParams.set('route', route);
  return url.href + (resume ? '&resume' : '');
}

// What the page sends, in each protocol's own words.
const plainMessages = {
  name: 'plain',
  input: (text) => text,
  binaryInput: (bytes) => bytes,
  resize: (cols, rows) => `${resizePrefix}${cols},${rows}`,
  keepalive: () => '',
};

const v2Messages = {
  name: v2Token,
  input: (text) => `i${text}`,
  binaryInput: (bytes) => {
    const message = new Uint8Array(bytes.length + 1);
    message[0] = 0x69; // 'i'
    message.set(bytes, 1);
    return message;
  },
  resize: (cols, rows) => `r${cols},${rows}`,
  keepalive: () => 'k',
};

// Linux's signal numbers, for the end message.
const signalNames = [null, 'SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGILL', 'SIGTRAP', 'SIGABRT', 'SIGBUS',
  'SIGFPE', 'SIGKILL', 'SIGUSR1', 'SIGSEGV', 'SIGUSR2', 'SIGPIPE', 'SIGALRM', 'SIGTERM',
  'SIGSTKFLT', 'SIGCHLD', 'SIGCONT', 'SIGSTOP', 'SIGTSTP', 'SIGTTIN', 'SIGTTOU', 'SIGURG',
  'SIGXCPU', 'SIGXFSZ', 'SIGVTALRM', 'SIGPROF', 'SIGWINCH', 'SIGIO', 'SIGPWR', 'SIGSYS'];

// How the command ended, from the end message's payload: "exit N", "signal N", or empty when
// the server knows only that the terminal closed.
function endDescription(payload) {
  const exit = /^exit (\d+)$/.exec(payload);
  if (exit) return `exited with status ${exit[1]}`;
  const signal = /^signal (\d+)$/.exec(payload);
  if (signal) {
    const name = signalNames[Number(signal[1])];
    return `ended by signal ${signal[1]}${name ? ` (${name})` : ''}`;
  }
  return 'the terminal closed';
}

function savedFontSize() {
  const size = Number(localStorage.getItem(fontSizeKey));
  return Number.isInteger(size) && size >= 6 && size <= 72 ? size : defaultFontSize;
}

// Terminal programs may set the clipboard (OSC 52) but never read it: a remote command has
// no business with what the user copied elsewhere.
const writeOnlyClipboard = {
  readText: () => '',
  writeText: (selection, text) => {
    if (selection === 'c') return navigator.clipboard.writeText(text).catch(() => {});
    return undefined;
  },
};

// Plain protocol: the output of one session on its way into the terminal. The page reads the
// next message only when the terminal has room for it.
class Backlog {
  constructor(term) {
    this.term = term;
    this.pending = 0;
    this.wake = null;
    // Text messages arrive decoded; binary ones are decoded here, keeping a character split
    // across two messages whole.
    this.decoder = new TextDecoder('utf-8');
  }

  message(value) {
    this.write(typeof value === 'string' ? value : this.decoder.decode(value, { stream: true }));
  }

  write(text) {
    this.pending += text.length;
    this.term.write(text, () => {
      this.pending -= text.length;
      if (this.wake && this.pending <= lowWater) {
        const wake = this.wake;
        this.wake = null;
        wake();
      }
    });
  }

  // Resolves when the page may read more: at once below the high mark, else at the low one.
  room() {
    if (this.pending < highWater) return Promise.resolve();
    return new Promise((resolve) => { this.wake = resolve; });
  }
}

// wsconsole.v2: every output message goes to the terminal as it arrives (the window bounds
// what can come), and the page acknowledges what the terminal has parsed, counted in payload
// bytes: at once when a quarter of the window has been parsed since the last
// acknowledgement; otherwise, once the terminal has parsed all it was given, with the next
// message the page sends anyway (typing: the echo's acknowledgement rides with the next key)
// or after lazyAckMs, whichever comes first. So an echo costs no message and no wake-up of
// its own. It measures how fast the terminal parses and sets the window from that. One lasts
// as long as its session, across the connections that resume it: the counts are the session's.
const lazyAckMs = 50;

class FlowControl {
  constructor(term, send, identified) {
    this.term = term;
    this.send = send;
    this.identified = identified;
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
    this.end = null;
    this.encoder = new TextEncoder();
    this.decoder = new TextDecoder('utf-8');
  }

  message(value) {
    // The server sends binary messages; a text one is read alike.
    const bytes = typeof value === 'string' ? this.encoder.encode(value)
      : value instanceof ArrayBuffer ? new Uint8Array(value) : value;
    if (bytes[0] === outputType) this.output(bytes.subarray(1));
    else if (bytes[0] === identityType) this.identified(this.decoder.decode(bytes.subarray(1)));
    else if (bytes[0] === endType) this.end = endDescription(this.decoder.decode(bytes.subarray(1)));
    // Other types are for clients of later versions.
  }

  output(payload) {
    const n = payload.length;
    if (n === 0) return;
    if (this.received === this.parsed) this.busySince = performance.now();
    this.received += n;
    this.term.write(payload, () => this.parsedBytes(n));
  }

  parsedBytes(n) {
    this.parsed += n;
    // Time counts only while the terminal had output waiting: the parse rate, not the link's.
    const now = performance.now();
    this.sample.bytes += n;
    this.sample.ms += now - this.busySince;
    this.busySince = now;
    if (this.sample.ms >= rateSampleMs) this.measure();
    if (this.parsed - this.acked >= this.window / 4) this.acknowledge();
    else if (this.parsed === this.received && !this.lazyAck) {
      this.lazyAck = setTimeout(() => this.acknowledge(), lazyAckMs);
    }
    if (this.parsed === this.received) for (const resolve of this.waiters.splice(0)) resolve();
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
    this.send(`a${this.parsed}`);
  }

  measure() {
    const { bytes, ms } = this.sample;
    this.sample = { bytes: 0, ms: 0 };
    if (bytes < rateSampleBytes) return;
    this.rate = (bytes * 1000) / ms;
    const want = Math.round(Math.min(maxWindow, Math.max(minWindow, this.rate * windowSeconds)));
    if (Math.abs(want - this.window) > this.window / 4) {
      this.window = want;
      this.send(`w${want}`);
    }
  }
}

// A session over WebSocketStream (the plain protocol's): the page reads a message only when
// the terminal has room for it, so TCP's flow control carries the terminal's pace back to
// the server.
function openStream(url, protocols, events) {
  const socket = new WebSocketStream(url, { protocols });
  const link = { send: () => {}, close: () => socket.close() };
  (async () => {
    let reader;
    let output;
    try {
      const { readable, writable, protocol } = await socket.opened;
      const writer = writable.getWriter();
      link.send = (data) => { writer.write(data).catch(() => {}); };
      reader = readable.getReader();
      output = events.opened(protocol);
    } catch {
      events.closed(null);
      return;
    }
    try {
      for (;;) {
        if (output.room) await output.room();
        const { value, done } = await reader.read();
        if (done) break;
        output.message(value);
      }
    } catch {
      // The connection failed; `closed` says how.
    }
    const { closeCode, reason } = await socket.closed.catch((e) => ({ closeCode: e.closeCode ?? 1006, reason: '' }));
    events.closed(closeCode, reason);
  })();
  return link;
}

// A session over the plain WebSocket, which delivers every message as soon as it arrives.
// Under the plain protocol the page cannot make the server wait, so a flood piles up in the
// page; under wsconsole.v2 the window bounds it.
function openWebSocket(url, protocols, events) {
  const socket = new WebSocket(url, protocols);
  socket.binaryType = 'arraybuffer';
  let output = null;
  socket.onopen = () => { output = events.opened(socket.protocol); };
  socket.onmessage = (event) => output.message(event.data);
  socket.onclose = (event) => events.closed(output ? event.code : null, event.reason);
  return {
    send: (data) => { if (socket.readyState === WebSocket.OPEN) socket.send(data); },
    close: () => socket.close(),
    // Gives up a connection still being opened; one that is open is left alone (a close
    // frame would end its session).
    abort: () => { if (socket.readyState === WebSocket.CONNECTING) socket.close(); },
  };
}

// wsconsole.v2 through a Worker that holds the WebSocket (?transport=worker). In Chromium,
// taking a message off the socket costs the thread that owns it a good part of what
// xterm.js's parsing costs, so on the page's main thread the two take turns; in a worker the
// main thread is left to the terminal. The worker hands the messages over in batches: one as
// soon as the page has taken the last, holding what came meanwhile, so a page busy parsing
// pays one task for many messages. The price is a hop between threads each way: a keystroke's
// echo took up to a millisecond longer (bench/page_echo.mjs: 1.9-3.5 ms against 1.4-2.0 ms in
// the median of a round), which is why the page keeps the socket itself unless asked. The worker's script is this function's text, made
// into a blob URL, so a page opened from disk has it too.
function receiver() {
  let socket = null;
  let opened = false;
  let queue = [];
  let handedOver = false; // a batch the page has not taken yet
  const buffers = (messages) => messages.filter((m) => m instanceof ArrayBuffer);
  const handOver = () => {
    if (handedOver || queue.length === 0) return;
    handedOver = true;
    const batch = queue;
    queue = [];
    self.postMessage({ messages: batch }, buffers(batch));
  };
  self.onmessage = ({ data }) => {
    if (data.open) {
      socket = new WebSocket(data.open, data.protocols);
      socket.binaryType = 'arraybuffer';
      socket.onopen = () => {
        opened = true;
        self.postMessage({ opened: socket.protocol });
      };
      socket.onmessage = (event) => {
        queue.push(event.data);
        handOver();
      };
      socket.onclose = (event) => {
        const batch = queue;
        queue = [];
        self.postMessage({ messages: batch, closed: opened ? event.code : null, reason: event.reason }, buffers(batch));
      };
    } else if (data.taken) {
      handedOver = false;
      handOver();
    } else if ('send' in data) {
      if (socket.readyState === WebSocket.OPEN) socket.send(data.send);
    } else if (data.close) {
      socket.close();
    } else if (data.abort) {
      if (socket.readyState === WebSocket.CONNECTING) socket.close();
    }
  };
}

let receiverUrl = null;

// The same link as openWebSocket's, with the socket in a worker. Where the browser will not
// start one, the page uses the socket itself.
function openWorker(url, protocols, events) {
  let worker;
  try {
    receiverUrl ??= URL.createObjectURL(new Blob([`(${receiver})()`], { type: 'text/javascript' }));
    worker = new Worker(receiverUrl);
  } catch {
    return openWebSocket(url, protocols, events);
  }
  let output = null;
  let over = false;
  const closed = (code, reason) => {
    if (over) return;
    over = true;
    worker.terminate();
    events.closed(code, reason);
  };
  worker.onmessage = ({ data }) => {
    if (over) return;
    if ('opened' in data) {
      output = events.opened(data.opened);
      return;
    }
    for (const message of data.messages) output.message(message);
    if ('closed' in data) closed(data.closed, data.reason);
    else worker.postMessage({ taken: true });
  };
  // A worker that failed has lost its connection with it.
  worker.onerror = () => closed(output ? 1006 : null, '');
  worker.postMessage({ open: url, protocols });
  return {
    send: (data) => { if (!over) worker.postMessage({ send: data }); },
    close: () => { if (!over) worker.postMessage({ close: true }); },
    abort: () => { if (!over) worker.postMessage({ abort: true }); },
  };
}

class Console {
  constructor(url, settings, screen, status, reconnect) {
    this.url = url;
    this.transport = settings.transport;
    this.workers = settings.workers;
    this.protocols = settings.protocols;
    this.keepaliveMs = settings.keepaliveMs;
    this.graceSeconds = settings.graceSeconds;
    this.screen = screen;
    this.status = status;
    this.reconnectButton = reconnect;
    // The connection in use or being opened, and whether the session runs on it (a resume
    // runs once the server has answered it).
    this.link = null;
    this.live = false;
    // The session: its routing key, and under wsconsole.v2 its identity (in memory only) and
    // its output's bookkeeping, which outlive any one connection.
    this.session = null;
    // While the page tries to resume a dropped session: when it dropped, the attempts made,
    // the timer of the next one.
    this.retry = null;
    // The protocol of the current session ('plain' or 'wsconsole.v2'), its messages, and
    // where its output goes (a Backlog or a FlowControl).
    this.protocol = null;
    this.messages = plainMessages;
    this.output = null;
    this.keepalive = 0;
    this.term = new Terminal({
      cursorBlink: true,
      scrollback: 5000,
      convertEol: false,
      fontSize: savedFontSize(),
      allowProposedApi: true, // the Unicode 11 widths
    });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.term.loadAddon(new WebLinksAddon());
    this.term.loadAddon(new ClipboardAddon(undefined, writeOnlyClipboard));
    this.term.attachCustomKeyEventHandler((event) => this.pageKey(event));
    this.term.open(screen);
    this.renderer = this.loadRenderer(settings.renderer);
    this.fit.fit();
    // Keystrokes and pastes both arrive here.
    this.term.onData((data) => this.send(this.messages.input(data)));
    // Some mouse reports are raw bytes rather than text.
    this.term.onBinary((data) => this.send(this.messages.binaryInput(Uint8Array.from(data, (c) => c.charCodeAt(0)))));
    this.term.onResize(() => this.sendSize());
    this.term.onTitleChange((title) => { document.title = title || baseTitle; });
    this.bindMouseClipboard(screen);
    window.addEventListener('resize', () => this.fit.fit());
    reconnect.addEventListener('click', () => this.connect());
    // Back online: a pending resume is tried at once.
    window.addEventListener('online', () => this.resumeNow());
  }

  // The WebGL renderer where asked for and the browser has WebGL 2; else xterm.js's own,
  // which draws with the DOM. A lost WebGL context falls back to it as well.
  loadRenderer(choice) {
    if (choice !== 'webgl') return 'dom';
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => {
        webgl.dispose();
        this.renderer = 'dom';
      });
      this.term.loadAddon(webgl);
      return 'webgl';
    } catch {
      return 'dom';
    }
  }

  send(data) {
    if (!this.live) return;
    // Under wsconsole.v2 an acknowledgement put off goes first, in the same turn.
    this.output?.acknowledge?.();
    this.link.send(data);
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

  // Keys the page keeps for itself (returns false so that xterm.js leaves them alone):
  // Ctrl + and Ctrl - change the font size, Ctrl 0 restores it; Ctrl+Shift+C or Ctrl+Insert
  // copy the selection; Ctrl+Shift+V and Shift+Insert paste through the browser's own paste.
  pageKey(event) {
    if (event.type !== 'keydown' || event.altKey || event.metaKey) return true;
    const ctrl = event.ctrlKey;
    const grow = event.key === '+' || event.key === '=';
    if (ctrl && (grow || event.key === '-' || event.key === '0')) {
      event.preventDefault();
      this.setFontSize(event.key === '0' ? defaultFontSize : this.term.options.fontSize + (grow ? 1 : -1));
      return false;
    }
    const copy = (ctrl && event.shiftKey && event.code === 'KeyC') || (ctrl && !event.shiftKey && event.key === 'Insert');
    if (copy) {
      event.preventDefault();
      this.copySelection();
      return false;
    }
    // The browser's default action pastes into xterm.js's input, which sends it on.
    return !((ctrl && event.shiftKey && event.code === 'KeyV') || (!ctrl && event.shiftKey && event.key === 'Insert'));
  }

  setFontSize(size) {
    const next = Math.min(72, Math.max(6, size));
    this.term.options.fontSize = next;
    if (next === defaultFontSize) localStorage.removeItem(fontSizeKey);
    else localStorage.setItem(fontSizeKey, String(next));
    this.fit.fit();
  }

  copySelection() {
    if (this.term.hasSelection()) navigator.clipboard.writeText(this.term.getSelection()).catch(() => {});
  }

  // Selecting with the mouse copies, as terminals do; the middle button pastes. The right
  // button opens the browser's menu, whose Copy and Paste reach the terminal as well.
  bindMouseClipboard(screen) {
    screen.addEventListener('mouseup', (event) => {
      if (event.button === 0) this.copySelection();
    });
    // On Linux the browser itself pastes the last selection on a middle click.
    if (/Linux|X11/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent)) return;
    screen.addEventListener('auxclick', (event) => {
      if (event.button !== 1) return;
      event.preventDefault();
      navigator.clipboard.readText().then((text) => this.term.paste(text), () => {});
    });
  }

  setState(state, text) {
    this.status.dataset.state = state;
    this.status.textContent = text;
    this.reconnectButton.hidden = state !== 'disconnected';
    // While reconnecting the screen is dimmed, never written to: it stays as it was.
    this.screen.classList.toggle('reconnecting', state === 'reconnecting');
  }

  // A new session: a clear terminal and a routing key of its own.
  connect() {
    clearTimeout(this.retry?.timer);
    this.retry = null;
    try {
      this.link?.close();
    } catch {
      // Already closing.
    }
    this.term.reset();
    this.session = { route: routeKey(), identity: null, flow: null };
    this.open(this.protocols, false);
  }

  // Opens a connection of the current session: a new one, or (`resume`) one that takes up
  // the session where the terminal left off.
  // Browsers fail a handshake in which they offered a protocol and the server selected none,
  // as a server from before wsconsole.v2 does: for a new session the page then tries once
  // more offering nothing.
  open(protocols, resume) {
    const session = this.session;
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
    let open = this.transport === 'stream' ? openStream : openWebSocket;
    if (protocols.includes(v2Token)) open = this.workers ? openWorker : openWebSocket;
    const link = open(sessionUrl(this.url, session.route, resume), protocols, {
      // Returns where the connection's messages go.
      opened: (protocol) => {
        if (this.link !== link) {
          link.close();
          return { message() {} };
        }
        if (resume) {
          // The first message: who the page is and how much of the output it has parsed.
          // The session runs again once the server answers with the identity.
          link.send(`s${session.identity},${session.flow.parsed}`);
          return session.flow;
        }
        const v2 = protocol === v2Token;
        // The session's acknowledgements go on whichever of its connections is live.
        const send = (data) => { if (this.session === session) this.send(data); };
        const output = v2 ? new FlowControl(this.term, send, (id) => this.identified(session, id))
          : new Backlog(this.term);
        if (v2) session.flow = output;
        this.protocol = v2 ? v2Token : 'plain';
        this.messages = v2 ? v2Messages : plainMessages;
        this.output = output;
        this.live = true;
        this.setState('connected', `connected to ${this.url}`);
        if (v2 && this.graceSeconds !== defaultGraceSeconds) this.send(`g${this.graceSeconds}`);
        this.fit.fit();
        this.sendSize();
        this.term.focus();
        return output;
      },
      closed: (code, reason) => {
        if (this.link !== link) return;
        this.link = null;
        this.live = false;
        clearTimeout(this.keepalive);
        if (code === null && protocols.length && !resume) {
          this.open([], false);
          return;
        }
        // A connection that dropped (no close frame) or could not be opened: the session
        // waits on the server, unless it has ended or never told the page who it is.
        const dropped = code === null || code === 1006;
        if (dropped && session.identity && !session.flow.end && this.graceSeconds > 0) {
          this.resumeLater();
          return;
        }
        this.ended(code, reason);
      },
    });
    this.link = link;
    if (resume && link.abort) setTimeout(() => { if (this.link === link) link.abort(); }, retryOpenMs);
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
    this.retry = null;
    this.live = true;
    this.setState('connected', `connected to ${this.url}`);
    // The server does not know the terminal's size; the window it has is the last one it got.
    this.fit.fit();
    this.sendSize();
    if (session.flow.window !== startWindow) this.send(`w${session.flow.window}`);
  }

  // The next attempt to resume the dropped session: the first at once, then after growing
  // pauses, for as long as the server keeps the session.
  resumeLater() {
    if (!this.retry) this.retry = { since: Date.now(), attempts: 0, timer: 0 };
    const retry = this.retry;
    const delay = retryDelaysMs[Math.min(retry.attempts, retryDelaysMs.length - 1)];
    if (Date.now() + delay >= retry.since + this.graceSeconds * 1000) {
      this.retry = null;
      this.ended(null, '', 'the session could not be resumed in time');
      return;
    }
    retry.attempts += 1;
    this.setState('reconnecting', `reconnecting to ${this.url} (attempt ${retry.attempts})`);
    retry.timer = setTimeout(() => this.resumeNow(), delay);
  }

  // An attempt to resume, once the terminal has parsed what it was given: the count the
  // page presents is what it has parsed, and the server sends what follows it.
  async resumeNow() {
    const { session, retry } = this;
    if (!retry || this.link) return;
    clearTimeout(retry.timer);
    await session.flow.settled();
    if (this.session === session && this.retry === retry && !this.link) this.open([v2Token], true);
  }

  // The session is over: the bar and the terminal say why, and the button offers a new one.
  ended(code, reason, because = null) {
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

const url = consoleUrl(window.location);
const app = new Console(
  url,
  pageSettings(window.location),
  document.getElementById('screen'),
  document.getElementById('status'),
  document.getElementById('reconnect'),
);
// Exposed for the browser tests and for poking at from the developer console.
window.wsconsole = app;
app.connect();
