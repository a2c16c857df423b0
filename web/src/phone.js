// The page on a touch screen, as an xterm.js addon: term.loadAddon(new TouchView({ ... }))
// once the terminal is open. It gives the key bar (the keys a soft keyboard lacks, with
// sticky Ctrl and Alt), fits the page into the part of the window the soft keyboard leaves
// (the visual viewport), and turns touches on the terminal into scrolling, selecting (a long
// press) and font sizes (a pinch). xterm.js itself does nothing with touches.
import { Modifiers } from './keys.js';

// The key bar, row by row: a key (its bytes come from keys.js), a modifier, or an action.
export const keyRows = [
  [['Esc', 'esc'], ['Tab', 'tab'], ['Ctrl', { mod: 'ctrl' }], ['Alt', { mod: 'alt' }],
    ['|', '|'], ['~', '~'], ['/', '/'], ['-', '-'], ['Paste', { act: 'paste' }], ['Copy', { act: 'copy' }]],
  [['←', 'left'], ['↑', 'up'], ['↓', 'down'], ['→', 'right'], ['Home', 'home'], ['End', 'end'],
    ['PgUp', 'pgup'], ['PgDn', 'pgdn'], ['A−', { act: 'smaller' }], ['A+', { act: 'larger' }]],
];

export const keysKey = 'wsconsole.keys';
// A touch held this long without moving selects the word under it.
const longPressMs = 500;
// A touch that moves this far is a scroll, not a tap or a long press.
const slopPx = 10;

// Whether the key bar shows: ?keys=on|off; else what was chosen in this tab; else on a
// device whose pointer is a finger.
export function keysShown(setting, stored, touch) {
  if (setting === 'on' || setting === 'off') return setting === 'on';
  if (stored === 'on' || stored === 'off') return stored === 'on';
  return touch;
}

// A device whose pointer is a finger: its main pointer is coarse, or it has touch points and
// no fine pointer at all (a laptop with a touch screen has its touchpad, and no key bar).
export function isTouchDevice(win) {
  const media = (query) => win.matchMedia?.(query).matches ?? false;
  return media('(pointer: coarse)') || (win.navigator.maxTouchPoints > 0 && !media('(any-pointer: fine)'));
}

export class TouchView {
  // `keys`: the key bar's element; `toggle`: the bar's button that shows and hides it;
  // `screen`: the terminal's element; `setting`: ?keys= ('on', 'off' or 'auto');
  // `setFontSize(size)`: the page's (it keeps the size); `fit()`: fits the terminal.
  constructor({ keys, toggle, screen, setting = 'auto', setFontSize, fit, storage = globalThis.sessionStorage }) {
    this.keysEl = keys;
    this.toggle = toggle;
    this.screen = screen;
    this.setting = setting;
    this.setFontSize = setFontSize;
    this.fitTerm = fit;
    this.storage = storage;
    this.modifiers = new Modifiers(() => this.showModifiers());
    this.buttons = new Map();
    this.disposables = [];
    this.term = null;
    // Set while the bar sends a key, whose bytes already carry the modifiers.
    this.sending = false;
  }

  activate(term) {
    this.term = term;
    this.buildKeys();
    let stored = null;
    try {
      stored = this.storage?.getItem(keysKey);
    } catch {
      // Storage refused (a sandboxed frame): the default applies.
    }
    this.setShown(keysShown(this.setting, stored, isTouchDevice(window)), false);
    this.listen(this.toggle, 'click', () => this.setShown(this.keysEl.hidden, true));
    this.disposables.push(term.onSelectionChange(() => { this.buttons.get('Copy').disabled = !term.hasSelection(); }));
    this.buttons.get('Copy').disabled = true;
    this.bindViewport();
    this.bindTouch();
    // Whatever changes the terminal's room (the key bar, the find bar, the soft keyboard)
    // fits it again, and the server hears of its new size.
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(() => this.fitTerm());
      observer.observe(this.screen);
      this.disposables.push({ dispose: () => observer.disconnect() });
    }
  }

  dispose() {
    for (const d of this.disposables.splice(0)) d.dispose();
  }

  listen(target, type, handler, options) {
    target.addEventListener(type, handler, options);
    this.disposables.push({ dispose: () => target.removeEventListener(type, handler, options) });
  }

  get shown() {
    return !this.keysEl.hidden;
  }

  setShown(shown, chosen) {
    this.keysEl.hidden = !shown;
    this.toggle.setAttribute('aria-pressed', String(shown));
    if (!chosen) return;
    try {
      this.storage?.setItem(keysKey, shown ? 'on' : 'off');
    } catch {
      // Not kept, then.
    }
  }

  // What the terminal's onData hands the session: typed input with the armed modifiers.
  typed(data) {
    return this.sending ? data : this.modifiers.typed(data);
  }

  buildKeys() {
    const doc = this.keysEl.ownerDocument;
    for (const row of keyRows) {
      const rowEl = doc.createElement('div');
      rowEl.className = 'keys-row';
      for (const [label, what] of row) {
        const button = doc.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.dataset.key = typeof what === 'string' ? what : (what.mod ?? what.act);
        if (what.mod) button.dataset.state = 'off';
        this.buttons.set(label, button);
        button.addEventListener('click', () => this.press(what));
        rowEl.append(button);
      }
      this.keysEl.append(rowEl);
    }
    // A tap on the bar leaves the focus where it was, so the soft keyboard stays up.
    this.listen(this.keysEl, 'pointerdown', (event) => event.preventDefault());
    this.listen(this.keysEl, 'mousedown', (event) => event.preventDefault());
  }

  press(what) {
    if (typeof what === 'string') {
      this.send(this.modifiers.key(what, this.term.modes.applicationCursorKeysMode));
    } else if (what.mod) {
      this.modifiers.tap(what.mod, performance.now());
    } else if (what.act === 'paste') {
      this.paste();
    } else if (what.act === 'copy') {
      this.copy();
    } else {
      this.setFontSize(this.term.options.fontSize + (what.act === 'larger' ? 1 : -1));
    }
  }

  // Through the terminal, as a typed key goes: the page's input path, and the terminal
  // scrolls to the bottom as it does for a key.
  send(bytes) {
    this.sending = true;
    try {
      this.term.input(bytes, true);
    } finally {
      this.sending = false;
    }
  }

  showModifiers() {
    for (const name of ['ctrl', 'alt']) {
      const button = this.buttons.get(name === 'ctrl' ? 'Ctrl' : 'Alt');
      button.dataset.state = this.modifiers.state[name];
      button.setAttribute('aria-pressed', String(this.modifiers.state[name] !== 'off'));
    }
  }

  // The clipboard where the browser lets the page read it; else the user pastes into a prompt.
  async paste() {
    let text = null;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = window.prompt('Paste here:');
    }
    if (text) this.term.paste(text);
  }

  copy() {
    const text = this.term.getSelection();
    if (!text) return;
    const fallback = () => {
      const area = document.createElement('textarea');
      area.value = text;
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
      this.term.focus();
    };
    if (navigator.clipboard?.writeText) navigator.clipboard.writeText(text).catch(fallback);
    else fallback();
  }

  // The page takes the height of the visual viewport, the part of the window the soft
  // keyboard leaves: where the browser only shrinks that (Safari, Chrome unless told to
  // resize the page), the terminal would go on under the keyboard.
  bindViewport() {
    const vv = window.visualViewport;
    if (!vv) return;
    const root = document.documentElement;
    const apply = () => {
      const zoomed = Math.abs(vv.scale - 1) > 0.01;
      root.style.setProperty('--visible-height', `${Math.round(vv.height * vv.scale)}px`);
      root.style.setProperty('--visible-top', `${zoomed ? 0 : Math.round(vv.offsetTop)}px`);
    };
    apply();
    this.listen(vv, 'resize', apply);
    this.listen(vv, 'scroll', apply);
  }

  // The terminal's cell under a point of the page: its column and buffer line.
  cellAt(x, y) {
    const box = this.term.element.querySelector('.xterm-screen').getBoundingClientRect();
    const col = Math.floor((x - box.left) / (box.width / this.term.cols));
    const row = Math.floor((y - box.top) / (box.height / this.term.rows));
    return {
      col: Math.min(this.term.cols - 1, Math.max(0, col)),
      line: this.term.buffer.active.viewportY + Math.min(this.term.rows - 1, Math.max(0, row)),
      height: box.height / this.term.rows,
    };
  }

  // One finger: a tap goes on to the terminal (focus, the soft keyboard, links, mouse
  // reports), a drag scrolls (and flings), a long press selects the word under it and a drag
  // after it extends the selection. Two fingers: a pinch makes the font larger or smaller.
  bindTouch() {
    let touch = null;
    let fling = 0;
    let selectedAt = -Infinity; // when a long press last ended

    const stopFling = () => { cancelAnimationFrame(fling); fling = 0; };
    const point = (t) => ({ x: t.clientX, y: t.clientY });
    const spread = (ts) => Math.hypot(ts[0].clientX - ts[1].clientX, ts[0].clientY - ts[1].clientY);

    this.listen(this.screen, 'touchstart', (event) => {
      stopFling();
      clearTimeout(touch?.timer);
      if (event.touches.length === 2) {
        touch = { mode: 'pinch', spread: spread(event.touches), size: this.term.options.fontSize };
        return;
      }
      if (event.touches.length !== 1) return;
      const start = point(event.touches[0]);
      touch = { mode: 'pending', start, last: start, rest: 0, moves: [], timer: 0 };
      touch.timer = setTimeout(() => {
        if (touch?.mode === 'pending') {
          touch.mode = 'select';
          touch.anchor = this.selectWord(start);
        }
      }, longPressMs);
    }, { passive: true });

    this.listen(this.screen, 'touchmove', (event) => {
      if (!touch) return;
      event.preventDefault();
      if (touch.mode === 'pinch') {
        if (event.touches.length === 2) this.setFontSize(Math.round(touch.size * (spread(event.touches) / touch.spread)));
        return;
      }
      const now = point(event.touches[0]);
      if (touch.mode === 'pending' && Math.hypot(now.x - touch.start.x, now.y - touch.start.y) > slopPx) {
        clearTimeout(touch.timer);
        touch.mode = 'scroll';
      }
      if (touch.mode === 'scroll') {
        touch.moves.push({ y: now.y, t: event.timeStamp });
        touch.rest = this.scrollPixels(touch.last.y - now.y, touch.rest, now);
      } else if (touch.mode === 'select') {
        this.extendSelection(touch.anchor, this.cellAt(now.x, now.y));
      }
      touch.last = now;
    }, { passive: false });

    const end = (event) => {
      if (!touch) return;
      clearTimeout(touch.timer);
      const done = touch;
      touch = null;
      // A scroll or a selection is no tap: no mouse events follow, which would clear the
      // selection or move the cursor.
      if (done.mode === 'scroll' || done.mode === 'select') event.preventDefault();
      if (done.mode === 'select') selectedAt = performance.now();
      if (done.mode !== 'scroll' || done.moves.length < 2) return;
      // The speed of the last 100 ms of the drag, carried on and slowed down.
      const recent = done.moves.filter((m) => m.t >= done.moves[done.moves.length - 1].t - 100);
      const first = recent[0];
      const last = recent[recent.length - 1];
      let speed = last.t > first.t ? (first.y - last.y) / (last.t - first.t) : 0; // px/ms
      let rest = done.rest;
      let then = performance.now();
      const step = (time) => {
        const dt = Math.min(50, time - then);
        then = time;
        rest = this.scrollPixels(speed * dt, rest, done.last);
        speed *= Math.pow(0.995, dt);
        fling = Math.abs(speed) > 0.05 ? requestAnimationFrame(step) : 0;
      };
      if (Math.abs(speed) > 0.3) fling = requestAnimationFrame(step);
    };
    this.listen(this.screen, 'touchend', end, { passive: false });
    this.listen(this.screen, 'touchcancel', end);
    // A long press opens no menu of the browser's over the selection (a right click still does).
    this.listen(this.screen, 'contextmenu', (event) => {
      if (touch?.mode === 'select' || performance.now() - selectedAt < 1000) event.preventDefault();
    });
  }

  // Scrolls by `px` (positive: towards the end) plus what was left over from before; returns
  // what is left over now. Where the terminal has no scrollback (the alternate screen) or a
  // program takes the mouse, the scroll goes to xterm.js as a wheel would, which sends it on
  // as arrows or mouse reports.
  scrollPixels(px, rest, at) {
    const { height } = this.cellAt(at.x, at.y);
    const total = rest + px;
    const lines = Math.trunc(total / height);
    if (!lines) return total;
    const buf = this.term.buffer.active;
    const mouse = this.term.element.classList.contains('enable-mouse-events');
    if (buf.type === 'normal' && !mouse) {
      this.term.scrollLines(lines);
    } else {
      this.term.element.querySelector('.xterm-screen').dispatchEvent(new WheelEvent('wheel', {
        deltaY: lines * height, deltaMode: 0, clientX: at.x, clientY: at.y, bubbles: true, cancelable: true,
      }));
    }
    return total - lines * height;
  }

  // Selects the word (the run of characters up to a space or a bracket) under a point; returns
  // its start and end as the anchor of a selection a drag extends.
  selectWord(at) {
    const cell = this.cellAt(at.x, at.y);
    const text = this.term.buffer.active.getLine(cell.line)?.translateToString(false) ?? '';
    const word = (c) => c !== undefined && !/[\s()[\]{}'"`,;]/.test(c);
    let from = cell.col;
    let to = cell.col;
    if (word(text[cell.col])) {
      while (from > 0 && word(text[from - 1])) from -= 1;
      while (to < text.length - 1 && word(text[to + 1])) to += 1;
    }
    this.term.select(from, cell.line, to - from + 1);
    return { line: cell.line, from, to };
  }

  extendSelection(anchor, cell) {
    const cols = this.term.cols;
    const at = (line, col) => line * cols + col;
    const start = Math.min(at(anchor.line, anchor.from), at(cell.line, cell.col));
    const end = Math.max(at(anchor.line, anchor.to), at(cell.line, cell.col));
    this.term.select(start % cols, Math.floor(start / cols), end - start + 1);
  }
}
