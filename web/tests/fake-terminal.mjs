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
