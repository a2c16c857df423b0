// Large output through the web page: a file of numbered lines, counting from outside the
// page's own bookkeeping what goes into its terminal, checking every line as it goes in, and
// xterm.js parsing the same bytes from memory, the page's own limit.
import assert from 'node:assert/strict';
import fs from 'node:fs';

export const MiB = 1024 * 1024;
export const lineCount = MiB;
// A line of the file is 64 bytes; through the terminal its newline becomes CR LF.
const padding = 53;
export const terminalBytes = lineCount * 65;

// Writes the file of `lineCount` numbered lines, 64 MiB, to `file`.
export function writeNumberedFile(file) {
  const fd = fs.openSync(file, 'w');
  const pad = 'x'.repeat(padding);
  for (let start = 0; start < lineCount; start += 65536) {
    let chunk = '';
    for (let i = start; i < start + 65536; i++) chunk += `${String(i).padStart(9, '0')} ${pad}\n`;
    fs.writeSync(fd, chunk);
  }
  fs.closeSync(fd);
  assert.equal(fs.statSync(file).size, 64 * MiB);
}

// Counts what goes into the terminal: characters (or bytes) handed to xterm.js, those it has
// not parsed yet (its write callback has not run), and the most that were ever waiting.
export function watchWrites(page) {
  return page.evaluate(() => {
    const term = window.wsconsole.term;
    const probe = { written: 0, pending: 0, maxPending: 0 };
    const write = term.write.bind(term);
    term.write = (data, done) => {
      const n = data.length;
      probe.written += n;
      probe.pending += n;
      probe.maxPending = Math.max(probe.maxPending, probe.pending);
      write(data, () => {
        probe.pending -= n;
        done?.();
      });
    };
    window.probe = probe;
  });
}

export const probe = (page) => page.evaluate(() => ({ ...window.probe }));

// Runs `cat FILE` of the numbered file in the page's shell (typed as one piece of input, as a
// paste), with watchWrites installed, and
// checks every line that reaches the terminal, across message boundaries. Returns the seconds
// from the command to the terminal having parsed the last line.
export async function catNumbered(page, file) {
  await page.evaluate(() => {
    const term = window.wsconsole.term;
    const check = { next: 0, seen: 0, bad: [], carry: '', done: false };
    const decoder = new TextDecoder();
    const write = term.write.bind(term);
    term.write = (data, done) => {
      const text = typeof data === 'string' ? data : decoder.decode(data, { stream: true });
      const parts = (check.carry + text).split('\r\n');
      check.carry = parts.pop();
      for (const line of parts) {
        if (line === 'cat-done') check.done = true;
        // The first line may follow the shell's own control output after a carriage return.
        const m = /(?:^|\r)(\d{9}) x{53}$/.exec(line);
        if (!m) continue;
        check.seen += 1;
        if (Number(m[1]) !== check.next && check.bad.length < 10) check.bad.push(`${check.next}: ${line}`);
        check.next = Number(m[1]) + 1;
      }
      write(data, done);
    };
    window.check = check;
  });
  const t0 = Date.now();
  await page.evaluate((line) => window.wsconsole.term.input(line), `cat ${file}; echo cat-done\r`);
  await page.waitForFunction(() => window.check.done && window.probe.pending === 0, null,
    { polling: 100, timeout: 300000 });
  const seconds = (Date.now() - t0) / 1000;
  const check = await page.evaluate(() => ({ next: window.check.next, seen: window.check.seen, bad: window.check.bad }));
  assert.deepEqual(check.bad, []);
  assert.equal(check.next, lineCount);
  // None twice either.
  assert.equal(check.seen, lineCount);
  return seconds;
}

// In the page: the bytes that the cat puts through the terminal, written to xterm.js from
// memory in 64 KiB Uint8Arrays (or strings, with `text`) with at most `limit` bytes waiting to
// be parsed (xterm.js drops what it holds beyond 50 MB). Resolves to the seconds until it has
// parsed them all.
export function parseFromMemory({ count, pad, limit, text = false }) {
  const all = new Uint8Array(count * (pad + 12));
  const encoder = new TextEncoder();
  const padText = 'x'.repeat(pad);
  for (let i = 0, at = 0; i < count; i++, at += pad + 12) {
    encoder.encodeInto(`${String(i).padStart(9, '0')} ${padText}\r\n`, all.subarray(at));
  }
  const chunks = [];
  const latin1 = new TextDecoder('latin1');
  for (let at = 0; at < all.length; at += 65536) {
    const chunk = all.subarray(at, at + 65536);
    chunks.push(text ? latin1.decode(chunk) : chunk);
  }
  const term = window.wsconsole.term;
  return new Promise((resolve) => {
    const t0 = performance.now();
    let next = 0;
    let pending = 0;
    const more = () => {
      while (next < chunks.length && pending < limit) {
        const c = chunks[next++];
        pending += c.length;
        term.write(c, () => {
          pending -= c.length;
          if (next === chunks.length && pending === 0) resolve((performance.now() - t0) / 1000);
          else more();
        });
      }
    };
    more();
  });
}

export const fromMemoryArgs = (limit, text = false) => ({ count: lineCount, pad: padding, limit, text });
