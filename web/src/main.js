// The page: an xterm.js terminal bound to one console session. This file only wires the
// modules together and gives the page's surface to the tests and the developer console.
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import './page.css';
import { Attention } from './attention.js';
import { Bar } from './bar.js';
import { EchoTimer, RoundTrip } from './rtt.js';
import { Session } from './session.js';
import { consoleUrl, pageSettings } from './settings.js';
import { surface } from './surface.js';
import { ConsoleView } from './terminal.js';

const settings = pageSettings(window.location);
const url = consoleUrl(window.location);
const screen = document.getElementById('screen');
const bar = new Bar({
  status: document.getElementById('status'), button: document.getElementById('reconnect'), screen, link: document.getElementById('link'),
});

const term = new Terminal({
  cursorBlink: true,
  scrollback: 5000,
  convertEol: false,
  allowProposedApi: true, // the Unicode 11 widths
});
const view = new ConsoleView({ screen, renderer: settings.renderer });
term.loadAddon(view);

term.loadAddon(new Attention({ doc: document, frame: screen }));
const rtt = new RoundTrip();
// The bar: the session's state, and while connected its protocol and the round trip.
const showLink = () => bar.showLink(session.protocol, rtt.srtt);
const onState = (state, text) => {
  // A key in flight on a connection that went gets no echo.
  if (state !== 'connected') rtt.forget();
  bar.show(state, text);
  showLink();
};
const session = new Session(url, settings, { term, fit: () => view.fit(), onState });
term.loadAddon(new EchoTimer({ rtt, live: () => session.live, changed: showLink }));
// Keystrokes and pastes both arrive here.
term.onData((data) => session.input(data));
// Some mouse reports are raw bytes rather than text.
term.onBinary((data) => session.binaryInput(Uint8Array.from(data, (c) => c.charCodeAt(0))));
term.onResize(() => session.sendSize());
bar.onReconnect(() => session.connect());
// Whenever the network may be back (the browser says it is online, the page is shown again,
// focused, or restored from the back/forward cache), a session waiting to be resumed is tried
// at once.
for (const type of ['online', 'focus', 'pageshow']) window.addEventListener(type, () => session.resumeNow());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') session.resumeNow();
});

window.wsconsole = surface({ session, term, view, rtt });
session.connect();
