// Keystroke prediction: under wsconsole.v2 with the server's echo hints (docs/protocol.md),
// typed keys are shown at once in an overlay drawn over the terminal, and confirmed or dropped
// as the server says their echo has had time to arrive. The terminal's buffer is never
// touched: what it shows after the server's output is what it would show without prediction.
//
// The rules:
// - Printable characters, backspace and left/right are predicted; every other key (Enter,
//   Tab, Esc, Ctrl keys, up/down, a paste, a mouse report) and every change of the terminal's
//   mode or screen starts a new epoch. An epoch's predictions stay hidden until the server has
//   confirmed one of them, so after Enter at a prompt that does not echo nothing shows.
// - Nothing is predicted while the terminal is in line mode without echo (a password).
// - On each `e N`, once the terminal has parsed the output before it, every prediction whose
//   key N covers is checked against the screen: its cells show what was predicted
//   (confirmed), or not (refuted: every unconfirmed prediction goes, and a new epoch starts,
//   hidden until it is confirmed).
// - Wide characters are predicted as two cells; a key whose cells would go past the last
//   column (where the terminal wraps) is not predicted and starts a new epoch.
// - Backspace and left/right are predicted only over text typed in this epoch (predicted or
//   confirmed), where the program is known to have echoed it; left/right only outside line
//   mode (in line mode the terminal echoes them as `^[[D`).
// Nothing here touches a document or a window: the page's overlay (overlay.js) draws it.
import { maxSampleMs, RoundTrip } from './rtt.js';

// The server covers an input byte only once it was written at least this long before it read
// the terminal empty; the round trip of prediction is the time to its `e` less this.
export const holdMs = 50;
// ?predict=auto shows predictions while the smoothed round trip is above showAboveMs, until it
// is below showBelowMs; shown predictions are underlined while it is above underlineAboveMs,
// until below underlineBelowMs. web/README.md says why these.
export const showAboveMs = 30;
export const showBelowMs = 20;
export const underlineAboveMs = 80;
export const underlineBelowMs = 50;
export const settings = ['auto', 'always', 'never'];
// The most keys whose send time is kept for the round trip (the oldest go first).
const maxInflight = 256;

const encoder = new TextEncoder();
export const utf8Length = (text) => encoder.encode(text).length;

// The terminal's mode from a `t` message's letters: e echo, l line mode, f a foreign process
// group in the foreground. Letters not known are ignored.
export function parseMode(letters) {
  return { echo: letters.includes('e'), line: letters.includes('l'), foreign: letters.includes('f') };
}

// Cells a typed character takes, or 0 for one the page does not predict. Only widths every
// current terminal agrees on: the alphabets below U+1100 (narrow), and the East Asian wide and
// fullwidth blocks (two cells). Combining marks, format characters, emoji and the rest, whose
// widths vary between Unicode versions and terminals, are not predicted.
const wide = [
  [0x1100, 0x115f], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff],
  [0xa000, 0xa4cf], [0xac00, 0xd7a3], [0xf900, 0xfaff], [0xfe30, 0xfe4f], [0xff00, 0xff60],
  [0xffe0, 0xffe6], [0x20000, 0x2fffd], [0x30000, 0x3fffd],
];
export function charWidth(char) {
  const cp = char.codePointAt(0);
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp === 0xad) return 0;
  if (/[\p{M}\p{Cf}\p{Cs}\p{Co}\p{Cn}]/u.test(char)) return 0;
  if (cp < 0x1100) return 1;
  for (const [lo, hi] of wide) if (cp >= lo && cp <= hi) return 2;
  return 0;
}

// What a piece of input is: { kind: 'char', text, width } for one printable character the
// page can predict, 'erase' (backspace), 'left', 'right', 'paste' (more than one character
// that is not a key's sequence: a paste, or text an input method committed) or 'other'.
export function classifyKey(data) {
  if (typeof data !== 'string') return { kind: 'other' };
  if (data === '\x7f' || data === '\b') return { kind: 'erase' };
  if (data === '\x1b[D' || data === '\x1bOD') return { kind: 'left' };
  if (data === '\x1b[C' || data === '\x1bOC') return { kind: 'right' };
  const chars = [...data];
  if (chars.length === 1) {
    const width = charWidth(data);
    return width ? { kind: 'char', text: data, width } : { kind: 'other' };
  }
  if (chars.length > 1 && !data.startsWith('\x1b')) return { kind: 'paste' };
  return { kind: 'other' };
}

// The screen of an xterm.js Terminal as the engine reads it: size, the top row on screen,
// which buffer, the cursor and cells, rows counted from the top of the buffer (scrollback
// included).
export function xtermScreen(term) {
  let scratch;
  return {
    get cols() { return term.cols; },
    get rows() { return term.rows; },
    get top() { return term.buffer.active.viewportY; },
    get alternate() { return term.buffer.active.type === 'alternate'; },
    cursor() {
      const b = term.buffer.active;
      return { x: b.cursorX, y: b.baseY + b.cursorY };
    },
    cell(x, y) {
      const line = term.buffer.active.getLine(y);
      const cell = line && line.getCell(x, scratch);
      if (!cell) return { text: '', width: 1 };
      scratch = cell;
      return { text: cell.getChars(), width: cell.getWidth() };
    },
  };
}

const blank = (text) => text === '' || text === ' ';
const sameCell = (a, b) => a.width === b.width && (a.text === b.text || (a.width === 1 && blank(a.text) && blank(b.text)));
const cellKey = (x, y) => y * 65536 + x;

export class Predictor {
  // `screen`: xtermScreen's shape; `setting`: ?predict= ('auto', 'always', 'never'); `now`:
  // the clock (ms); `changed()`: told whenever what the overlay shows may have changed;
  // `timed()`: told of each round-trip sample.
  constructor({ screen, setting = 'auto', now = () => performance.now(), changed = () => {}, timed = () => {} }) {
    this.screen = screen;
    this.setting = settings.includes(setting) ? setting : 'auto';
    this.now = now;
    this.changed = changed;
    this.timed = timed;
    this.rtt = new RoundTrip();
    this.hints = false;
    this.mode = null;
    this.stats = { keys: 0, predicted: 0, shown: 0, confirmed: 0, refuted: 0, wrongShown: 0 };
    this.showing = false; // the round trip is high enough to show predictions (auto)
    this.underlining = false;
    this.reset();
  }

  // Everything predicted goes (a new connection, a resume, a new session): the hints are off
  // until the server offers them again on the new connection.
  reset() {
    this.hints = false;
    this.mode = null;
    this.sent = 0; // input bytes since the page's `h`
    this.acked = 0; // the latest `e`
    this.inflight = []; // { end, at } of input not covered yet
    this.drop();
  }

  // Drops every prediction (not counted as refuted) and starts a new epoch.
  drop() {
    const had = this.pending?.length || this.cursorMoved;
    this.pending = [];
    this.cells = new Map(); // cellKey -> { x, y, text, width, owner }
    this.cursorMoved = false;
    this.newEpoch();
    if (had) this.changed();
  }

  newEpoch() {
    this.epoch = { confirmed: false };
    this.typed = null; // { y, start, end }: the columns of the text typed in this epoch
    this.alternate = this.screen.alternate;
  }

  // The page asked the server for the hints `letters` (of `et`): the count starts now.
  // Without echo acknowledgements nothing can be confirmed, so nothing is predicted.
  offered(letters = 'et') {
    this.reset();
    this.hints = letters.includes('e');
  }

  // The server's `t`.
  setMode(letters) {
    const mode = parseMode(letters);
    const was = this.mode;
    this.mode = mode;
    if (was && was.echo === mode.echo && was.line === mode.line && was.foreign === mode.foreign) return;
    if (mode.line && !mode.echo) this.drop();
    else this.newEpoch();
    this.changed();
  }

  get silent() {
    return !!this.mode && this.mode.line && !this.mode.echo;
  }

  // Whether predictions of a confirmed epoch are shown now.
  get display() {
    if (!this.hints || this.setting === 'never' || this.silent) return false;
    return this.setting === 'always' || this.showing;
  }

  // Whether a key typed now would be shown at once.
  get active() {
    return this.display && this.epoch.confirmed && this.alternate === this.screen.alternate;
  }

  get srtt() {
    return this.rtt.srtt;
  }

  // Input the page sent (a string of keys or a paste, or the bytes of a mouse report), after
  // the page's `h`.
  input(data) {
    if (!this.hints) return;
    this.sent += typeof data === 'string' ? utf8Length(data) : data.length;
    this.inflight.push({ end: this.sent, at: this.now() });
    if (this.inflight.length > maxInflight) this.inflight.shift();
    this.stats.keys += 1;
    if (this.setting === 'never' || this.silent) return;
    if (this.alternate !== this.screen.alternate) this.newEpoch();
    const key = classifyKey(data);
    const prediction = this.predict(key);
    if (!prediction) {
      // What this key does may reach the cells predicted before it (Enter into a full-screen
      // program), and its output may come before their `e` does: from now on a screen that
      // does not show them no longer says they were wrong.
      for (const p of this.pending) p.barrier = true;
      this.newEpoch();
      return;
    }
    this.stats.predicted += 1;
    this.pending.push(prediction);
    for (const w of prediction.writes) this.cells.set(cellKey(w.x, w.y), { ...w, owner: prediction });
    this.cursorMoved = true;
    this.reveal();
    if (prediction.shown) this.changed();
  }

  // The cell as the overlay has it: the newest prediction's, else the terminal's.
  cellAt(x, y) {
    return this.cells.get(cellKey(x, y)) ?? this.screen.cell(x, y);
  }

  // Where the cursor is after the keys predicted so far.
  predictedCursor() {
    const last = this.pending[this.pending.length - 1];
    return last ? last.cursor : this.screen.cursor();
  }

  // The width of the character that ends just left of column x (0 if none is there).
  widthBefore(x, y) {
    if (x >= 1 && this.cellAt(x - 1, y).width === 1) return 1;
    if (x >= 2 && this.cellAt(x - 1, y).width === 0 && this.cellAt(x - 2, y).width === 2) return 2;
    return 0;
  }

  // The prediction of one key, or null when it is not one the page predicts here.
  predict(key) {
    const { cols } = this.screen;
    const { x, y } = this.predictedCursor();
    const typed = this.typed && this.typed.y === y && x >= this.typed.start && x <= this.typed.end ? this.typed : null;
    const make = (writes, cursor) => ({
      end: this.sent, epoch: this.epoch, writes, cursor, shown: false, alternate: this.screen.alternate,
    });
    if (key.kind === 'char') {
      const w = key.width;
      // The typed text right of the cursor moves over (a line editor inserts).
      const tail = typed ? typed.end - x : 0;
      if (x + w + tail > cols) return null;
      const writes = [];
      for (let i = tail - 1; i >= 0; i--) {
        const c = this.cellAt(x + i, y);
        writes.push({ x: x + w + i, y, text: c.text, width: c.width });
      }
      writes.push({ x, y, text: key.text, width: w });
      if (w === 2) writes.push({ x: x + 1, y, text: '', width: 0 });
      if (typed) typed.end += w;
      else this.typed = { y, start: x, end: x + w };
      return make(writes, { x: x + w, y });
    }
    if (!typed || (this.mode?.line && key.kind !== 'erase')) return null;
    if (key.kind === 'left' || key.kind === 'erase') {
      const w = x - typed.start >= 1 ? this.widthBefore(x, y) : 0;
      if (!w || x - w < typed.start) return null;
      if (key.kind === 'left') return make([], { x: x - w, y });
      const writes = [];
      for (let i = x; i < typed.end; i++) {
        const c = this.cellAt(i, y);
        writes.push({ x: i - w, y, text: c.text, width: c.width });
      }
      // Erased cells are empty, as a line editor's erase to the end of the line leaves them.
      for (let i = typed.end - w; i < typed.end; i++) writes.push({ x: i, y, text: '', width: 1 });
      typed.end -= w;
      return make(writes, { x: x - w, y });
    }
    if (key.kind === 'right') {
      const w = this.cellAt(x, y).width;
      if (x >= typed.end || (w !== 1 && w !== 2) || x + w > typed.end) return null;
      return make([], { x: x + w, y });
    }
    return null;
  }

  // Marks the predictions that show now (their epoch is confirmed and the round trip is high
  // enough). One followed by a key that starts an epoch is not shown if it was not yet: that
  // key may have changed the screen.
  reveal() {
    if (!this.display) return;
    for (const p of this.pending) {
      if (!p.shown && !p.barrier && p.epoch.confirmed) {
        p.shown = true;
        this.stats.shown += 1;
      }
    }
  }

  // The server's `e N`, once the terminal has parsed the output before it; `at` is when it
  // arrived (ms).
  echoed(n, at = this.now()) {
    if (!this.hints || !(n > this.acked)) return;
    this.acked = n;
    this.time(n, at);
    let changed = false;
    while (this.pending.length && this.pending[0].end <= n) {
      const p = this.pending[0];
      const verdict = this.check(p, n);
      const stale = verdict === false && p.barrier;
      if (verdict === false && !stale) {
        this.refute();
        return;
      }
      this.pending.shift();
      for (const w of p.writes) {
        const key = cellKey(w.x, w.y);
        if (this.cells.get(key)?.owner === p) this.cells.delete(key);
      }
      if (!stale) this.stats.confirmed += 1;
      if (verdict === true) p.epoch.confirmed = true;
      changed = true;
    }
    if (!this.pending.length && this.cursorMoved) {
      this.cursorMoved = false;
      changed = true;
    }
    const shownBefore = this.stats.shown;
    this.reveal();
    if (changed || this.stats.shown !== shownBefore) this.changed();
  }

  // Whether the screen shows what `p` predicted: true (checked and right), false (wrong), or
  // null (nothing of it left to check: later predictions took its cells over).
  check(p, n) {
    let checked = null;
    for (const w of p.writes) {
      if (this.cells.get(cellKey(w.x, w.y))?.owner !== p) continue;
      if (!sameCell(this.screen.cell(w.x, w.y), w)) return false;
      checked = true;
    }
    // With every byte sent covered and this the last key, the cursor has settled where it left
    // it (unless it waits at the margin to wrap, which programs resolve differently).
    if (p.end === this.sent && n >= this.sent && p.cursor.x < this.screen.cols) {
      const c = this.screen.cursor();
      if (c.x !== p.cursor.x || c.y !== p.cursor.y) return false;
      checked = true;
    }
    return checked;
  }

  refute() {
    for (const p of this.pending) {
      this.stats.refuted += 1;
      if (p.shown) this.stats.wrongShown += 1;
    }
    this.drop();
  }

  // A round-trip sample from the newest key `n` covers.
  time(n, at) {
    let newest = null;
    while (this.inflight.length && this.inflight[0].end <= n) newest = this.inflight.shift();
    if (!newest) return;
    const sample = Math.max(0, at - newest.at - holdMs);
    if (sample > maxSampleMs) return;
    this.rtt.add(sample);
    const srtt = this.rtt.srtt;
    if (srtt > showAboveMs) this.showing = true;
    else if (srtt < showBelowMs) this.showing = false;
    if (srtt > underlineAboveMs) this.underlining = true;
    else if (srtt < underlineBelowMs) this.underlining = false;
    this.timed(this.rtt);
  }

  // What the overlay draws: the cells of the predictions shown, in screen coordinates (y the
  // row on screen, x the column), a wide character once at its first column; and where the
  // cursor shows, or null where the terminal's own is right. Cells the terminal already shows
  // alike are left out, unless `all` (what the user sees: seenRows).
  view(all = false) {
    const out = [];
    let cursor = null;
    if (!this.pending.length) return { cells: out, cursor };
    const { rows, cols, top } = this.screen;
    // Predictions made on the other screen (a full-screen program started or ended since) are
    // not drawn on this one.
    const alternate = this.screen.alternate;
    const shown = this.display ? this.pending.filter((p) => p.shown && p.alternate === alternate) : [];
    if (!shown.length) return { cells: out, cursor };
    const underline = this.underlining;
    for (const [, c] of this.cells) {
      if (!c.owner.shown || c.owner.alternate !== alternate || c.width === 0) continue;
      const y = c.y - top;
      if (y < 0 || y >= rows || c.x >= cols) continue;
      const under = this.screen.cell(c.x, c.y);
      if (!all && !underline && sameCell(under, c)) continue;
      out.push({ x: c.x, y, text: c.text, width: c.width, underline });
    }
    out.sort((a, b) => a.y - b.y || a.x - b.x);
    const last = shown[shown.length - 1];
    const real = this.screen.cursor();
    if (last === this.pending[this.pending.length - 1] && (last.cursor.x !== real.x || last.cursor.y !== real.y)) {
      const y = last.cursor.y - top;
      if (y >= 0 && y < rows) cursor = { x: Math.min(last.cursor.x, cols - 1), y };
    }
    return { cells: out, cursor };
  }

  cellsShown() {
    return this.view().cells.map(({ x, y, text, underline }) => ({ x, y, text: text || ' ', underline }));
  }
}

// The rows on screen as the user sees them: the terminal's rows (without the empty cells at
// their end, as translateToString(true) gives them) with the overlay's cells drawn over them, and the cursor
// where the overlay shows it. `view` is Predictor.view(true)'s.
export function seenRows(screen, view) {
  const { rows, cols, top } = screen;
  const over = new Map(view.cells.map((c) => [cellKey(c.x, c.y), c]));
  const out = [];
  for (let y = 0; y < rows; y++) {
    let row = '';
    let end = 0; // the length up to the last cell that is not empty
    for (let x = 0; x < cols; x++) {
      const c = over.get(cellKey(x, y)) ?? screen.cell(x, top + y);
      if (c.width === 0) continue;
      row += c.text || ' ';
      if (c.text) end = row.length;
      if (c.width === 2) x += 1;
    }
    out.push(row.slice(0, end));
  }
  const real = screen.cursor();
  const cursor = view.cursor ? [view.cursor.x, view.cursor.y] : [real.x, real.y - top];
  return { rows: out, cursor };
}
