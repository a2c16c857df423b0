// Plain protocol: the output of one session on its way into the terminal. The page reads the
// next message only when the terminal has room for it.

// Output handed to xterm.js that it has not parsed yet, in characters. Above the high mark
// the page stops reading the socket until the terminal has parsed its way down to the low
// mark, so a flood waits in the network and in the server's bounded queue, where a Ctrl-C
// overtakes it, instead of in the page.
export const highWater = 256 * 1024;
export const lowWater = 64 * 1024;

export class Backlog {
  // `term` takes write(text, parsed): xterm.js's Terminal, or anything that calls `parsed`
  // once it has parsed `text`.
  constructor(term) {
    this.term = term;
    this.pending = 0;
    this.wake = null;
    // Text messages arrive decoded; binary ones are decoded here, keeping a character split
    // across two messages whole.
    this.decoder = new TextDecoder('utf-8');
  }

  message(value) {
    this.write(typeof value === 'string' ? value : this.decoder.decode(value, { stream: true }));
  }

  write(text) {
    this.pending += text.length;
    this.term.write(text, () => {
      this.pending -= text.length;
      if (this.wake && this.pending <= lowWater) {
        const wake = this.wake;
        this.wake = null;
        wake();
      }
    });
  }

  // Resolves when the page may read more: at once below the high mark, else at the low one.
  room() {
    if (this.pending < highWater) return Promise.resolve();
    return new Promise((resolve) => { this.wake = resolve; });
  }
}
