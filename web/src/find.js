// Find in the scrollback, as an xterm.js addon: term.loadAddon(new FindBar({ form, opener }))
// binds Ctrl+Shift+F and the bar's button to the find bar (`form`, index.html's #find), which
// highlights every match, goes to the next (Enter, ↓) and the previous (Shift+Enter, ↑),
// matches case or a regular expression when asked, shows how many matched, and closes on
// Esc. xterm.js's search addon is loaded only while the find bar is open: it looks at every
// write the terminal parses, which output has no need of otherwise.
import { SearchAddon } from '@xterm/addon-search';

// The colours of the matches (the addon wants #RRGGBB), the current one brighter.
export const matchColors = {
  matchBackground: '#4d4100',
  matchBorder: '#8f7a00',
  matchOverviewRuler: '#8f7a00',
  activeMatchBackground: '#a35f00',
  activeMatchBorder: '#ffb23d',
  activeMatchColorOverviewRuler: '#ffb23d',
};

// What the find bar says of the results the addon reports: its index is -1 where there were
// more matches than it highlights, or none is selected.
export function resultText({ resultIndex, resultCount }) {
  if (resultCount === 0) return 'no matches';
  if (resultIndex < 0) return `${resultCount} matches`;
  return `${resultIndex + 1} of ${resultCount}`;
}

export class FindBar {
  // `form`: the find bar; `opener`: the bar's button that opens and closes it.
  constructor({ form, opener }) {
    this.form = form;
    this.opener = opener;
    const $ = (name) => form.querySelector(`[data-find="${name}"]`);
    this.input = $('text');
    this.caseButton = $('case');
    this.regexButton = $('regex');
    this.countEl = $('count');
    this.addon = null;
    this.results = null; // { resultIndex, resultCount } as last reported
    this.term = null;
    this.disposables = [];
  }

  activate(term) {
    this.term = term;
    // Before the terminal sees it: xterm.js would send nothing for it, the page keeps it.
    this.listen(window, 'keydown', (event) => {
      const f = event.code === 'KeyF' || event.key === 'F' || event.key === 'f';
      if (!(f && event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey)) return;
      event.preventDefault();
      event.stopPropagation();
      this.open();
    }, true);
    this.listen(this.opener, 'click', () => (this.isOpen ? this.close() : this.open()));
    this.listen(this.input, 'input', () => this.find(false, true));
    this.listen(this.input, 'keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        this.find(event.shiftKey);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        this.close();
      }
    });
    for (const button of [this.caseButton, this.regexButton]) {
      this.listen(button, 'click', () => {
        button.setAttribute('aria-pressed', String(button.getAttribute('aria-pressed') !== 'true'));
        // The addon looks again only for a new text (it takes the options it is given as the
        // last ones before it compares them): forgetting the last search makes it look again.
        this.addon?.clearDecorations();
        this.find(false, true);
      });
    }
    this.listen(this.form.querySelector('[data-find="prev"]'), 'click', () => this.find(true));
    this.listen(this.form.querySelector('[data-find="next"]'), 'click', () => this.find(false));
    this.listen(this.form.querySelector('[data-find="close"]'), 'click', () => this.close());
    this.listen(this.form, 'submit', (event) => event.preventDefault());
    // The buttons leave the focus in the text, so a soft keyboard stays up.
    this.listen(this.form, 'mousedown', (event) => {
      if (event.target !== this.input) event.preventDefault();
    });
  }

  dispose() {
    this.unload();
    for (const d of this.disposables.splice(0)) d.dispose();
  }

  listen(target, type, handler, options) {
    target.addEventListener(type, handler, options);
    this.disposables.push({ dispose: () => target.removeEventListener(type, handler, options) });
  }

  get isOpen() {
    return !this.form.hidden;
  }

  open() {
    this.form.hidden = false;
    this.opener.setAttribute('aria-pressed', 'true');
    if (!this.addon) {
      this.addon = new SearchAddon();
      this.term.loadAddon(this.addon);
      this.addon.onDidChangeResults((results) => this.showResults(results));
    }
    this.input.focus();
    this.input.select();
    if (this.input.value) this.find(false, true);
  }

  close() {
    this.form.hidden = true;
    this.opener.setAttribute('aria-pressed', 'false');
    this.unload();
    this.term.focus();
  }

  unload() {
    this.addon?.dispose();
    this.addon = null;
    this.results = null;
    this.countEl.textContent = '';
  }

  options(incremental) {
    return {
      caseSensitive: this.caseButton.getAttribute('aria-pressed') === 'true',
      regex: this.regexButton.getAttribute('aria-pressed') === 'true',
      incremental,
      decorations: matchColors,
    };
  }

  // The next match (or the previous), scrolled into view and selected; `incremental` keeps
  // the current one while it still matches what is being typed.
  find(backwards, incremental = false) {
    if (!this.addon) return false;
    const text = this.input.value;
    this.input.removeAttribute('aria-invalid');
    if (!text) {
      this.addon.clearDecorations();
      this.term.clearSelection();
      this.showResults(null);
      return false;
    }
    try {
      const options = this.options(incremental && !backwards);
      return backwards ? this.addon.findPrevious(text, options) : this.addon.findNext(text, options);
    } catch {
      // A regular expression that does not compile.
      this.input.setAttribute('aria-invalid', 'true');
      this.addon.clearDecorations();
      this.showResults(null, 'bad pattern');
      return false;
    }
  }

  showResults(results, text = '') {
    this.results = results;
    this.countEl.textContent = results ? resultText(results) : text;
  }
}
