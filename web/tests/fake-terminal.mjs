// A terminal for the flow tests: it keeps what it is given and calls a write's callback only
// when the test releases that write, as xterm.js does once it has parsed it.
export class FakeTerminal {
  constructor() {
    this.writes = []; // { data, done } not parsed yet
    this.parsed = [];
    this.cols = 80;
    this.rows = 24;
    this.resets = 0;
  }

  write(data, done) {
    this.writes.push({ data, done });
  }

  // Parses the oldest `n` writes (all by default).
  release(n = this.writes.length) {
    for (const { data, done } of this.writes.splice(0, n)) {
      this.parsed.push(data);
      done?.();
    }
  }

  get text() {
    const decoder = new TextDecoder();
    return this.parsed.map((d) => (typeof d === 'string' ? d : decoder.decode(d))).join('');
  }

  reset() { this.resets += 1; }

  focus() {}
}

// A screen for the prediction tests: a grid of cells and a cursor, as predict.js reads a
// terminal's (rows counted from the top of the buffer), and a small terminal to echo into it:
// printable characters (East Asian wide ones take two cells), \b, \r, \n (scrolling at the
// bottom) and CSI K. A character at the last column leaves the cursor waiting to wrap, as
// terminals do.
export class ScriptedScreen {
  constructor(cols = 20, rows = 4) {
    this.cols = cols;
    this.rows = rows;
    this.lines = Array.from({ length: rows }, () => this.emptyLine());
    this.x = 0;
    this.y = 0;
    this.alternate = false;
  }

  emptyLine() {
    return Array.from({ length: this.cols }, () => ({ text: '', width: 1 }));
  }

  get top() { return this.lines.length - this.rows; }

  cursor() { return { x: this.x, y: this.y }; }

  cell(x, y) { return this.lines[y]?.[x] ?? { text: '', width: 1 }; }

  newline() {
    this.y += 1;
    if (this.y === this.lines.length) this.lines.push(this.emptyLine());
  }

  write(text) {
    for (let i = 0; i < text.length; i++) {
      const ch = String.fromCodePoint(text.codePointAt(i));
      if (ch.length === 2) i += 1;
      if (ch === '\b') this.x = Math.max(0, Math.min(this.x, this.cols - 1) - 1);
      else if (ch === '\r') this.x = 0;
      else if (ch === '\n') this.newline();
      else if (text.startsWith('\x1b[K', i)) {
        for (let x = this.x; x < this.cols; x++) this.lines[this.y][x] = { text: '', width: 1 };
        i += 2;
      } else {
        const width = /[\u1100-\u115f\u2e80-\ua4cf\uac00-\ud7a3\uff00-\uff60]/.test(ch) ? 2 : 1;
        if (this.x + width > this.cols) {
          this.x = 0;
          this.newline();
        }
        this.lines[this.y][this.x] = { text: ch, width };
        if (width === 2) this.lines[this.y][this.x + 1] = { text: '', width: 0 };
        this.x += width;
      }
    }
  }

  // The rows on screen as text, without the empty cells at their end.
  get text() {
    return this.lines.slice(this.top).map((l) => {
      const last = l.findLastIndex((c) => c.text !== '');
      return l.slice(0, last + 1).map((c) => (c.width ? c.text || ' ' : '')).join('');
    });
  }
}
