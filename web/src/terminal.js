// The terminal's set-up in the page, as an xterm.js addon: term.loadAddon(new ConsoleView(
// { screen, renderer })) loads the addons the page uses, opens the terminal in `screen`, and
// binds the page's keys, its clipboard and its window; dispose() undoes it. The window's title
// is attention.js's.
import { ClipboardAddon } from '@xterm/addon-clipboard';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { chooseRenderer, probeGl } from './renderer.js';

export const defaultFontSize = 15;
export const fontSizeKey = 'wsconsole.fontSize';

// The font size kept from an earlier visit, if it is one the page would have set.
export function savedFontSize(stored) {
  const size = Number(stored);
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

export class ConsoleView {
  // `screen`: the element the terminal goes in; `renderer`: 'dom', 'webgl' (where the
  // browser has WebGL 2) or 'auto' (renderer.js decides); `storage`: where the font size is
  // kept (the page's localStorage).
  constructor({ screen, renderer = 'auto', storage = globalThis.localStorage }) {
    this.screen = screen;
    this.choice = renderer;
    this.storage = storage;
    this.renderer = null; // 'dom' or 'webgl', once open
    this.rendererWhy = null; // why that one
    this.term = null;
    this.fitAddon = new FitAddon();
    this.disposables = [];
  }

  activate(term) {
    this.term = term;
    term.options.fontSize = savedFontSize(this.storage?.getItem(fontSizeKey));
    term.loadAddon(this.fitAddon);
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.loadAddon(new WebLinksAddon());
    term.loadAddon(new ClipboardAddon(undefined, writeOnlyClipboard));
    term.attachCustomKeyEventHandler((event) => this.pageKey(event));
    term.open(this.screen);
    this.renderer = this.loadRenderer(this.choice);
    this.fit();
    this.bindMouseClipboard();
    this.listen(window, 'resize', () => this.fit());
  }

  dispose() {
    for (const d of this.disposables.splice(0)) d.dispose();
  }

  listen(target, type, handler) {
    target.addEventListener(type, handler);
    this.disposables.push({ dispose: () => target.removeEventListener(type, handler) });
  }

  fit() {
    this.fitAddon.fit();
  }

  // The WebGL renderer where asked for, or (unless ?renderer=dom) where the browser has
  // WebGL 2 on hardware; else xterm.js's own, which draws with the DOM. A WebGL context that
  // is lost for good falls back to the DOM for the rest of the page's life.
  loadRenderer(choice) {
    const forced = choice === 'dom' || choice === 'webgl' ? choice : null;
    const gl = forced ? null : probeGl(() => document.createElement('canvas'));
    const { renderer, why } = chooseRenderer(forced, gl);
    this.rendererWhy = why;
    if (renderer !== 'webgl') return 'dom';
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => {
        webgl.dispose();
        this.renderer = 'dom';
        this.rendererWhy = 'WebGL context lost';
      });
      this.term.loadAddon(webgl);
      return 'webgl';
    } catch {
      this.rendererWhy = 'WebGL failed to start';
      return 'dom';
    }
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
    if (next === defaultFontSize) this.storage?.removeItem(fontSizeKey);
    else this.storage?.setItem(fontSizeKey, String(next));
    this.fit();
  }

  copySelection() {
    if (this.term.hasSelection()) navigator.clipboard.writeText(this.term.getSelection()).catch(() => {});
  }

  // Selecting with the mouse copies, as terminals do; the middle button pastes. The right
  // button opens the browser's menu, whose Copy and Paste reach the terminal as well.
  bindMouseClipboard() {
    this.listen(this.screen, 'mouseup', (event) => {
      if (event.button === 0) this.copySelection();
    });
    // On Linux the browser itself pastes the last selection on a middle click.
    if (/Linux|X11/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent)) return;
    this.listen(this.screen, 'auxclick', (event) => {
      if (event.button !== 1) return;
      event.preventDefault();
      navigator.clipboard.readText().then((text) => this.term.paste(text), () => {});
    });
  }
}
