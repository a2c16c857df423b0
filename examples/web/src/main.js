// The browser side of a console: an xterm.js terminal bound to one WebSocket session.
import { Terminal } from '@xterm/xterm';
import { ClipboardAddon } from '@xterm/addon-clipboard';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import '@xterm/xterm/css/xterm.css';
import './page.css';

// A message that starts with these bytes sets the window size; COLS,ROWS follow.
const resizePrefix = '_zekresize';

// Output handed to xterm.js that it has not parsed yet, in characters. Above the high mark
// the page stops reading the socket until the terminal has parsed its way down to the low
// mark, so a flood waits in the network and in the server's bounded queue, where a Ctrl-C
// overtakes it, instead of in the page.
const highWater = 256 * 1024;
const lowWater = 64 * 1024;

const defaultKeepaliveSeconds = 30;
const defaultFontSize = 15;
const fontSizeKey = 'wsconsole.fontSize';
const baseTitle = document.title;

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

// ?keepalive=SECONDS: after that long without sending, the page sends an empty message,
// which the server ignores, so proxies that cut quiet connections keep the session; 0 turns
// it off. ?transport=websocket uses the plain WebSocket even where WebSocketStream exists.
function pageSettings(location) {
  const params = new URLSearchParams(location.search);
  const keepalive = Number(params.get('keepalive') ?? defaultKeepaliveSeconds);
  const streams = typeof WebSocketStream === 'function' && params.get('transport') !== 'websocket';
  return {
    keepaliveMs: Number.isFinite(keepalive) && keepalive > 0 ? keepalive * 1000 : 0,
    transport: streams ? 'stream' : 'websocket',
  };
}

function resizeMessage(term) {
  return `${resizePrefix}${term.cols},${term.rows}`;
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

// The output of one session on its way into the terminal.
class Backlog {
  constructor(term) {
    this.term = term;
    this.pending = 0;
    this.wake = null;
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

// A session over WebSocketStream: the page reads a message only when the terminal has room
// for it, so TCP's flow control carries the terminal's pace back to the server.
function openStream(url, decoder, events) {
  const socket = new WebSocketStream(url);
  const link = { send: () => {} };
  (async () => {
    let reader;
    try {
      const { readable, writable } = await socket.opened;
      const writer = writable.getWriter();
      link.send = (data) => { writer.write(data).catch(() => {}); };
      reader = readable.getReader();
    } catch {
      events.closed(null);
      return;
    }
    events.opened();
    try {
      for (;;) {
        await events.room();
        const { value, done } = await reader.read();
        if (done) break;
        events.output(typeof value === 'string' ? value : decoder.decode(value, { stream: true }));
      }
    } catch {
      // The connection failed; `closed` says how.
    }
    const { closeCode } = await socket.closed.catch((e) => ({ closeCode: e.closeCode ?? 1006 }));
    events.closed(closeCode);
  })();
  return link;
}

// A session over the plain WebSocket, which delivers every message as soon as it arrives:
// the page cannot make the server wait, so a flood piles up in the page.
function openWebSocket(url, decoder, events) {
  const socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  let opened = false;
  socket.onopen = () => {
    opened = true;
    events.opened();
  };
  socket.onmessage = (event) => {
    events.output(typeof event.data === 'string' ? event.data : decoder.decode(event.data, { stream: true }));
  };
  socket.onclose = (event) => events.closed(opened ? event.code : null);
  return { send: (data) => { if (socket.readyState === WebSocket.OPEN) socket.send(data); } };
}

class Console {
  constructor(url, settings, screen, status, reconnect) {
    this.url = url;
    this.transport = settings.transport;
    this.keepaliveMs = settings.keepaliveMs;
    this.status = status;
    this.reconnectButton = reconnect;
    this.link = null;
    this.backlog = null;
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
    this.fit.fit();
    // Keystrokes and pastes both arrive here; they go out as text messages.
    this.term.onData((data) => this.send(data));
    // Some mouse reports are raw bytes rather than text.
    this.term.onBinary((data) => this.send(Uint8Array.from(data, (c) => c.charCodeAt(0))));
    this.term.onResize(() => this.send(resizeMessage(this.term)));
    this.term.onTitleChange((title) => { document.title = title || baseTitle; });
    this.bindMouseClipboard(screen);
    window.addEventListener('resize', () => this.fit.fit());
    reconnect.addEventListener('click', () => this.connect());
  }

  send(data) {
    if (!this.link) return;
    this.link.send(data);
    this.armKeepalive();
  }

  // An empty message after a quiet spell: the server ignores it, a proxy sees traffic.
  armKeepalive() {
    clearTimeout(this.keepalive);
    if (this.keepaliveMs) this.keepalive = setTimeout(() => this.send(''), this.keepaliveMs);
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
  }

  connect() {
    this.term.reset();
    this.setState('connecting', `connecting to ${this.url}`);
    const backlog = new Backlog(this.term);
    // Text messages arrive decoded; binary ones are decoded here, keeping a character
    // split across two messages whole.
    const decoder = new TextDecoder('utf-8');
    const open = this.transport === 'stream' ? openStream : openWebSocket;
    const link = open(this.url, decoder, {
      opened: () => {
        if (this.link !== link) return;
        this.setState('connected', `connected to ${this.url}`);
        this.fit.fit();
        this.send(resizeMessage(this.term));
        this.term.focus();
      },
      output: (text) => backlog.write(text),
      room: () => backlog.room(),
      closed: (code) => {
        if (this.link !== link) return;
        this.link = null;
        clearTimeout(this.keepalive);
        let why = `closed with code ${code}`;
        if (code === null) why = `could not connect to ${this.url}`;
        else if (code === 1006) why = 'the connection ended';
        this.setState('disconnected', `disconnected: ${why}`);
        this.term.write('\r\n\x1b[2m[session ended; press Reconnect for a new one]\x1b[0m\r\n');
      },
    });
    this.link = link;
    this.backlog = backlog;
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
