// What the page shows of itself as window.wsconsole, for the browser tests, the benchmarks
// and the developer console (web/README.md lists it). Everything else is the page's own.
import { seenRows, xtermScreen } from './predict.js';
import { describeRenderer } from './renderer.js';

export function surface({ session, term, view, rtt, touch = null, find = null, predict = null }) {
  const screen = xtermScreen(term);
  return {
    // 'connecting', 'connected', 'reconnecting' or 'disconnected', and what the bar says.
    get state() { return session.state; },
    get status() { return session.statusText; },
    // Whether keys reach the server now.
    get live() { return session.live; },
    // 'wsconsole.v2' or 'plain' once connected, null before.
    get protocol() { return session.protocol; },
    // The transport the plain protocol uses: 'stream' (WebSocketStream) or 'websocket'.
    get transport() { return session.transport; },
    // Whether a wsconsole.v2 socket lives in a worker (?transport=worker, where the browser
    // has workers).
    get worker() { return session.workers; },
    // The renderer in use and why, e.g. 'dom (software GL: SwiftShader)'.
    get renderer() { return view.renderer && describeRenderer({ renderer: view.renderer, why: view.rendererWhy }); },
    // The link's round trip from the echo of keys, in ms: smoothed (`srtt`, null before the
    // first key's echo), its mean deviation (`rttvar`), the last sample and how many.
    get rtt() { return { srtt: rtt.srtt, rttvar: rtt.rttvar, last: rtt.last, samples: rtt.samples }; },
    // The console's URL.
    get url() { return session.url; },
    // The current session: its routing key, and under wsconsole.v2 its identity and the
    // count of output bytes the terminal has parsed (what a resume presents).
    get session() {
      const s = session.session;
      return s && { route: s.route, identity: s.identity, count: s.flow ? s.flow.parsed : null };
    },
    // Under wsconsole.v2, the session's flow control: window, rate, received, parsed, acked.
    get flow() { return session.session?.flow ?? null; },
    // The key bar: whether it shows, and the states of its Ctrl and Alt ('off', 'armed' for
    // the next key, 'locked').
    get keys() { return touch && { shown: touch.shown, ctrl: touch.modifiers.state.ctrl, alt: touch.modifiers.state.alt }; },
    // The find bar: whether it is open, and the results of its search as xterm.js's search
    // addon last reported them ({ resultIndex, resultCount }, or null).
    get find() { return find && { open: find.isOpen, results: find.results }; },
    // Keystroke prediction: ?predict= ('auto', 'always', 'never'); whether the server offered
    // echo hints and the page asked for them; whether a key typed now would show at once; the
    // terminal's mode from the server ({ echo, line, foreign }, null before); the round trip
    // from the echo acknowledgements (ms, null before); counts of keys, predictions, those
    // shown, confirmed, refuted, and refuted after they had been shown. cells() gives what the
    // overlay draws: [{ x, y, text, underline }], y the row on screen.
    get predict() {
      if (!predict) return null;
      return {
        setting: predict.setting,
        hints: predict.hints,
        active: predict.active,
        mode: predict.mode && { ...predict.mode },
        srtt: predict.srtt,
        stats: { ...predict.stats },
        cells: () => predict.cellsShown(),
      };
    },
    // The rows on screen as the user sees them: screen()'s rows with the overlay's cells drawn
    // over them, and the cursor where the overlay shows it.
    seen() {
      return seenRows(screen, predict ? predict.view(true) : { cells: [], cursor: null });
    },
    // The xterm.js Terminal.
    term,
    // The active buffer's lines, scrollback included, with wrapped rows joined to their line.
    lines() {
      const buf = term.buffer.active;
      const lines = [];
      for (let i = 0; i < buf.length; i++) {
        const line = buf.getLine(i);
        const text = line.translateToString(true);
        if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
        else lines.push(text);
      }
      return lines;
    },
    // The rows on screen, the cursor, and which buffer ('normal' or 'alternate').
    screen() {
      const buf = term.buffer.active;
      const rows = [];
      for (let y = 0; y < term.rows; y++) rows.push(buf.getLine(buf.viewportY + y)?.translateToString(true));
      return { type: buf.type, rows, cursor: [buf.cursorX, buf.cursorY] };
    },
    // Calls listener(data) with every message the page sends on a live connection; returns
    // a function that stops it.
    onSend(listener) {
      session.listeners.add(listener);
      return () => session.listeners.delete(listener);
    },
    // Starts a new session, as the Reconnect button does.
    connect() { session.connect(); },
  };
}
