// The page: an xterm.js terminal bound to one console session. This file only wires the
// modules together and gives the page's surface to the tests and the developer console.
import { SerializeAddon } from '@xterm/addon-serialize';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import './page.css';
import './tools.css';
import { Attention } from './attention.js';
import { Bar } from './bar.js';
import { Claims, keepSession, takeSession, unloadGraceSeconds, watchLifecycle } from './keep.js';
import { FindBar } from './find.js';
import { PredictionOverlay } from './overlay.js';
import { TouchView } from './phone.js';
import { Predictor, xtermScreen } from './predict.js';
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
// The key bar, the soft keyboard and touches; and find in the scrollback.
const touch = new TouchView({
  keys: document.getElementById('keys'), toggle: document.getElementById('keys-toggle'), screen, setting: settings.keys,
  setFontSize: (size) => view.setFontSize(size), fit: () => view.fit(),
});
term.loadAddon(touch);
const find = new FindBar({ form: document.getElementById('find'), opener: document.getElementById('find-open') });
term.loadAddon(find);

term.loadAddon(new Attention({ doc: document, frame: screen }));
const rtt = new RoundTrip();
// Typed keys shown before their echo, where the server gives echo hints (predict.js), in an
// overlay over the terminal.
let overlay = null;
const predict = new Predictor({
  screen: xtermScreen(term), setting: settings.predict, changed: () => overlay?.draw(), timed: () => showLink(),
});
overlay = new PredictionOverlay(predict);
term.loadAddon(overlay);
// The bar: the session's state, and while connected its protocol and the round trip: the one
// from the server's echo acknowledgements where it sends them, else the echo's.
const showLink = () => bar.showLink(session.protocol, predict.hints && predict.srtt !== null ? predict.srtt : rtt.srtt);
const onState = (state, text) => {
  // A key in flight on a connection that went gets no echo.
  if (state !== 'connected') rtt.forget();
  bar.show(state, text);
  showLink();
};
const session = new Session(url, settings, { term, fit: () => view.fit(), onState, predict });
term.loadAddon(new EchoTimer({ rtt, live: () => session.live, changed: showLink }));
// Keystrokes and pastes both arrive here, a key with the key bar's Ctrl or Alt if armed.
term.onData((data) => session.input(touch.typed(data)));
// Some mouse reports are raw bytes rather than text.
term.onBinary((data) => session.binaryInput(Uint8Array.from(data, (c) => c.charCodeAt(0))));
term.onResize(() => {
  // The program redraws its screen at the new size: what was predicted at the old one goes.
  predict.drop();
  session.sendSize();
});
bar.onReconnect(() => session.connect());
// Whenever the network may be back (the browser says it is online, the page is shown again,
// focused, or restored from the back/forward cache), a session waiting to be resumed is tried
// at once.
for (const type of ['online', 'focus', 'pageshow']) window.addEventListener(type, () => session.resumeNow());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') session.resumeNow();
});

// The session outlives the page in this tab (keep.js): kept when the page goes away, taken up
// by the next page of the tab unless a page that is still open holds it.
const serializer = new SerializeAddon();
term.loadAddon(serializer);
// Reading sessionStorage throws where the browser keeps the page from storage altogether.
const storage = (() => {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
})();
const claims = new Claims({ holds: (route) => session.holds(route) });
const keep = () => {
  const kept = session.kept();
  if (!kept) return;
  keepSession(storage, { ...kept, cols: term.cols, rows: term.rows }, (scrollback) => serializer.serialize({ scrollback }));
};
watchLifecycle(window, document, {
  hide: (why) => {
    keep();
    if (why === 'pagehide') session.leaving(unloadGraceSeconds);
    if (why === 'pagehide' || why === 'cached') claims.pause();
  },
  show: (restored) => {
    // Live again: what was kept is this page's own and no longer needed.
    takeSession(storage, url, 0);
    if (restored) claims.listen();
  },
});

const fits = (n) => Number.isInteger(n) && n >= 2 && n <= 1000;
async function start() {
  const kept = takeSession(storage, url, settings.graceSeconds * 1000);
  if (kept && !(await claims.held(kept.route))) {
    // The screen goes back at the size it had, and the resume fits it to the window.
    if (kept.screen !== null) {
      if (fits(kept.cols) && fits(kept.rows)) term.resize(kept.cols, kept.rows);
      term.write(kept.screen);
    }
    session.restore(kept);
    return;
  }
  session.connect();
}

window.wsconsole = surface({ session, term, view, rtt, touch, find, predict });
start();
