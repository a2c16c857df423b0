// The browser side of a console: an xterm.js terminal bound to one WebSocket session.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './page.css';

// A message that starts with these bytes sets the window size; COLS,ROWS follow.
const resizePrefix = '_zekresize';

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

function resizeMessage(term) {
  return `${resizePrefix}${term.cols},${term.rows}`;
}

class Console {
  constructor(url, screen, status, reconnect) {
    this.url = url;
    this.status = status;
    this.reconnectButton = reconnect;
    this.socket = null;
    this.term = new Terminal({ cursorBlink: true, scrollback: 5000, convertEol: false });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(screen);
    this.fit.fit();
    // Keystrokes and pastes both arrive here; they go out as text messages.
    this.term.onData((data) => this.send(data));
    // Some mouse reports are raw bytes rather than text.
    this.term.onBinary((data) => this.send(Uint8Array.from(data, (c) => c.charCodeAt(0))));
    this.term.onResize(() => this.send(resizeMessage(this.term)));
    window.addEventListener('resize', () => this.fit.fit());
    reconnect.addEventListener('click', () => this.connect());
  }

  send(data) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(data);
  }

  setState(state, text) {
    this.status.dataset.state = state;
    this.status.textContent = text;
    this.reconnectButton.hidden = state !== 'disconnected';
  }

  connect() {
    this.term.reset();
    this.setState('connecting', `connecting to ${this.url}`);
    const socket = new WebSocket(this.url);
    socket.binaryType = 'arraybuffer';
    // Text messages arrive decoded; binary ones are decoded here, keeping a character
    // split across two messages whole.
    const decoder = new TextDecoder('utf-8');
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.setState('connected', `connected to ${this.url}`);
      this.fit.fit();
      socket.send(resizeMessage(this.term));
      this.term.focus();
    };
    socket.onmessage = (event) => {
      const text = typeof event.data === 'string' ? event.data : decoder.decode(event.data, { stream: true });
      this.term.write(text);
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      let why = `closed with code ${event.code}`;
      if (!opened) why = `could not connect to ${this.url}`;
      else if (event.code === 1006) why = 'the connection ended';
      this.setState('disconnected', `disconnected: ${why}`);
      this.term.write('\r\n\x1b[2m[session ended; press Reconnect for a new one]\x1b[0m\r\n');
    };
    this.socket = socket;
  }
}

const url = consoleUrl(window.location);
const app = new Console(
  url,
  document.getElementById('screen'),
  document.getElementById('status'),
  document.getElementById('reconnect'),
);
// Exposed for the browser tests and for poking at from the developer console.
window.wsconsole = app;
app.connect();
