// Typing into the page as a person does, and what that person sees, frame by frame.
//
// The page is opened with a recorder in it: a capture `keydown` listener takes each key's time
// in the page, and every animation frame samples `window.wsconsole.seen()` (the terminal with
// the prediction overlay drawn over it; `screen()` where the page has no overlay), the
// overlay's cells and the terminal's own screen. A wrapper around the page's WebSocket logs
// the wsconsole.v2 messages that carry input and hints (`i`, `h`, `e`, `t`) with their times.
// The node side types one key at a time at a person's pace and marks what each stretch of
// keys is (a command line, a password, keys for a program with its own screen); `analyse`
// turns the trace into, per key, the frames and the time from the key to the frame where the
// screen first shows it, and every predicted cell that was shown and then taken back.
import { pageFile, wsQuery } from './browser.mjs';
import { sleep, until } from './wsconsole.mjs';

// In the page, before its scripts: the log of the socket's messages.
function logSocket() {
  const log = [];
  window.socketLog = log;
  const Real = window.WebSocket;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const bytesOf = (data) => (typeof data === 'string' ? encoder.encode(data)
    : data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  const note = (dir, data) => {
    const bytes = bytesOf(data);
    const type = bytes.length ? String.fromCharCode(bytes[0]) : '';
    if (dir === 'out' && type === 'i') log.push({ t: performance.now(), dir, type, bytes: bytes.length - 1 });
    else if ('het'.includes(type) && type !== '') log.push({ t: performance.now(), dir, type, text: decoder.decode(bytes.subarray(1, 40)) });
  };
  window.WebSocket = class extends Real {
    constructor(...args) {
      super(...args);
      // Added before the page sets onmessage, so it runs first: the time is the arrival's.
      this.addEventListener('message', (event) => note('in', event.data));
    }

    send(data) {
      note('out', data);
      super.send(data);
    }
  };
}

// In the page: starts the recorder.
function startRecorder() {
  const app = window.wsconsole;
  const rec = { keys: [], frames: [], samples: [], source: app.seen ? 'seen' : 'screen' };
  window.typingTrace = rec;
  window.addEventListener('keydown', (event) => {
    if (['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) return;
    rec.keys.push({ t: performance.now(), key: event.key });
  }, true);
  let last = '';
  const frame = () => {
    const t = performance.now();
    const seen = app.seen ? app.seen() : app.screen();
    const screen = app.screen();
    const cells = app.predict?.cells?.() ?? [];
    const top = app.term.buffer.active.viewportY;
    const sample = { rows: seen.rows, cursor: seen.cursor, cells, top };
    if (screen.rows.some((row, y) => row !== seen.rows[y])) sample.real = screen.rows;
    const key = JSON.stringify(sample);
    if (key !== last) {
      rec.samples.push(sample);
      last = key;
    }
    rec.frames.push([t, rec.samples.length - 1]);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

// What the page's overlay reports of itself, or null where it has none.
export const predictState = (page) => page.evaluate(() => {
  const p = window.wsconsole.predict;
  return p ? { setting: p.setting, hints: p.hints, active: p.active, mode: p.mode, srtt: p.srtt, stats: { ...p.stats } } : null;
});

// A page of `context` connected to `url` with `query` (e.g. '&predict=auto'), its prompt
// shown and the recorder running.
export async function openTyping(context, url, query = '') {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(logSocket);
  await page.goto(pageFile + wsQuery(url, query));
  await page.waitForSelector('#status[data-state="connected"]', { timeout: 10000 });
  await page.evaluate(startRecorder);
  page.typing = { keys: 0, segments: [] };
  return page;
}

// A person's pace: 80 to 150 ms between keys, the same sequence every run.
const gapMs = (i) => 80 + ((i * 37) % 71);

// Keys as a script writes them: characters, and names in braces ({BS}, {Left}, {Right},
// {Tab}, {Enter}, {Esc}, {C-d} for Ctrl+D).
const named = { BS: 'Backspace', Left: 'ArrowLeft', Right: 'ArrowRight', Tab: 'Tab', Enter: 'Enter', Esc: 'Escape' };
export function keysOf(script) {
  const keys = [];
  for (let i = 0; i < script.length; i++) {
    const name = script[i] === '{' ? /^\{(\w+|C-[a-z])\}/.exec(script.slice(i))?.[1] : null;
    const key = name && (name.startsWith('C-') ? `Control+${name.slice(2)}` : named[name]);
    if (key) {
      keys.push(key);
      i += name.length + 1;
    } else {
      // Anything else is typed as it is, braces too (`${#pw}`).
      keys.push(script[i]);
    }
  }
  return keys;
}

async function press(page, key) {
  if (key.length === 1) await page.keyboard.type(key);
  else await page.keyboard.press(key);
  await sleep(gapMs(page.typing.keys++));
}

// The terminal's own screen, where the cursor is (absolute buffer line and column).
const cursorAt = (page) => page.evaluate(() => {
  const { term } = window.wsconsole;
  const buf = term.buffer.active;
  const row = buf.getLine(buf.baseY + buf.cursorY)?.translateToString(true) ?? '';
  return { line: buf.baseY + buf.cursorY, col: buf.cursorX, before: row.slice(0, buf.cursorX), after: row.slice(buf.cursorX), type: buf.type };
});

// Until the terminal's cursor stands right after `prompt` at the end of its line.
export async function waitPrompt(page, prompt, timeoutMs = 15000) {
  let at = null;
  try {
    return await until(`the prompt ${JSON.stringify(prompt)}`, async () => {
      at = await cursorAt(page);
      return at.before.endsWith(prompt) && at.after.trim() === '' ? at : null;
    }, timeoutMs);
  } catch (e) {
    e.message += `; the cursor's line: ${JSON.stringify(at)}`;
    throw e;
  }
}

// Types a command line at `prompt` once it shows: the keys of `script` (ending in {Enter}
// or not), each one measured as a line's edit.
export async function typeLine(page, prompt, script) {
  const at = await waitPrompt(page, prompt);
  const keys = keysOf(script);
  const segment = { kind: 'line', line: at.line, col: at.col, first: page.typing.keys, keys };
  page.typing.segments.push(segment);
  for (const key of keys) await press(page, key);
  return segment;
}

// Types `password` and Enter once the terminal's cursor stands after `prompt` below the
// command line typed last (whose own text may hold the prompt's: `read -p 'pass: '`).
export async function typePassword(page, prompt, password) {
  const below = page.typing.segments.findLast((s) => s.kind === 'line')?.line ?? -1;
  await until(`the password prompt ${JSON.stringify(prompt)}`, async () => {
    const at = await cursorAt(page);
    return at.line > below && at.before.endsWith(prompt);
  }, 15000);
  const keys = [...password, 'Enter'];
  const segment = { kind: 'password', password, first: page.typing.keys, keys };
  page.typing.segments.push(segment);
  for (const key of keys) await press(page, key);
  return segment;
}

// Keys for a program with a screen of its own (an editor, a completion): no glyph is
// expected of them, but whatever the page predicts for them is checked.
export async function typeRaw(page, script) {
  const keys = keysOf(script);
  const segment = { kind: 'raw', first: page.typing.keys, keys };
  page.typing.segments.push(segment);
  for (const key of keys) await press(page, key);
  return segment;
}

// Until what the page shows is the terminal's own screen again (no prediction left over).
export function waitSettled(page, timeoutMs = 10000) {
  return until('the overlay to be settled', () => page.evaluate(() => {
    const app = window.wsconsole;
    if (!app.seen) return true;
    const seen = app.seen();
    const screen = app.screen();
    return seen.rows.every((row, y) => row === screen.rows[y])
      && seen.cursor[0] === screen.cursor[0] && seen.cursor[1] === screen.cursor[1];
  }), timeoutMs);
}

// The trace so far, with the segments the node side typed.
export async function takeTrace(page) {
  const trace = await page.evaluate(() => ({ ...window.typingTrace, socket: window.socketLog }));
  return { ...trace, segments: page.typing.segments };
}

const isGlyph = (key) => key.length === 1;

// The states of a command line after each of its keys: its text and the cursor's column in
// it, and which keys' glyphs are in it (a glyph is known by the index of its key).
export function lineStates(keys) {
  let text = [];
  let cursor = 0;
  const states = [{ text: '', cursor: 0, glyphs: new Set() }];
  for (const [k, key] of keys.entries()) {
    if (isGlyph(key)) {
      text.splice(cursor, 0, { ch: key, k });
      cursor += 1;
    } else if (key === 'Backspace') {
      if (cursor > 0) text.splice(--cursor, 1);
    } else if (key === 'ArrowLeft') {
      cursor = Math.max(0, cursor - 1);
    } else if (key === 'ArrowRight') {
      cursor = Math.min(text.length, cursor + 1);
    } else if (key === 'Enter') {
      break;
    } else {
      throw new Error(`a command line has no model for ${key}`);
    }
    states.push({ text: text.map((g) => g.ch).join('').trimEnd(), cursor, glyphs: new Set(text.map((g) => g.k)) });
  }
  return states;
}

// The acknowledgement (`e`, `{ t, n }`) that covers key k of `trace`: the first whose count
// reaches the input bytes sent up to the key's own message, counted from the page's latest `h`;
// null for none.
export function acknowledgements({ keys: pageKeys, socket }) {
  const inputs = [];
  let counted = 0;
  for (const m of socket ?? []) {
    if (m.dir === 'out' && m.type === 'h') counted = 0;
    if (m.dir === 'out' && m.type === 'i') inputs.push({ t: m.t, through: (counted += m.bytes) });
  }
  const acks = (socket ?? []).filter((m) => m.dir === 'in' && m.type === 'e').map((m) => ({ t: m.t, n: Number(m.text) }));
  return (k) => {
    const input = k >= 0 ? inputs.find((i) => i.t >= pageKeys[k].t) : null;
    return (input && acks.find((a) => a.n >= input.through && a.t >= input.t)) || null;
  };
}

// Per key of each line: { key, frames, ms } where `frames` counts the sampled frames after
// the key up to and including the first that shows the line as it stands after that key
// (its glyph at its place, the cursor after it; for an edit, the line as edited), and `ms`
// that frame's time after the key; null for a key no frame ever showed. Per password: which
// of its characters any frame showed anywhere on screen. And every predicted cell that was
// drawn and then taken away without the terminal's screen showing the same there: a wrong
// prediction, with the frames it stayed after the acknowledgement (`e`) that covered its key.
export function analyse(trace) {
  const { keys: pageKeys, frames, samples, segments } = trace;
  const typed = segments.flatMap((s) => s.keys);
  if (pageKeys.length !== typed.length) {
    throw new Error(`the page saw ${pageKeys.length} keys, the test typed ${typed.length}`);
  }
  const keyTime = (i) => pageKeys[i].t;
  const frameAt = frames.map(([t, s]) => ({ t, ...samples[s] }));
  // The first frame after time t.
  const firstAfter = (t) => {
    let lo = 0;
    let hi = frameAt.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (frameAt[mid].t <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const ackOf = acknowledgements(trace);
  const result = { lines: [], passwords: [], wrong: [] };

  for (const [n, seg] of segments.entries()) {
    const start = keyTime(seg.first);
    const end = n + 1 < segments.length ? keyTime(segments[n + 1].first) : Infinity;
    const f0 = firstAfter(start);
    const f1 = Math.min(frameAt.length, firstAfter(end));
    if (seg.kind === 'password') {
      // The test's premise: none of the password's characters on screen before it is typed.
      const before = frameAt[f0 - 1];
      const early = before && [...seg.password].filter((ch) => before.rows.some((row) => row?.includes(ch)));
      if (early?.length) throw new Error(`${early.join('')} on screen before the password was typed: pick other characters`);
      const shown = new Set();
      for (let f = f0; f < f1; f++) {
        for (const row of frameAt[f].rows) for (const ch of seg.password) if (row?.includes(ch)) shown.add(ch);
      }
      result.passwords.push({ password: seg.password, shown: [...shown].join('') });
    }
    if (seg.kind !== 'line') continue;
    const states = lineStates(seg.keys);
    const count = states.length - 1;
    const pressedBy = (t) => {
      let p = 0;
      while (p < count && keyTime(seg.first + p) < t) p++;
      return p;
    };
    // The state each frame shows: the latest one reachable by then that it matches, never
    // going back. A frame that still matches the state already reached stays there: after a
    // Backspace the line can read as it did before, and that is no echo of the new keys.
    let ptr = 0;
    const shownAt = new Array(count).fill(null);
    for (let f = f0; f < f1; f++) {
      const fr = frameAt[f];
      const y = seg.line - fr.top;
      if (y < 0 || y >= fr.rows.length) continue;
      const text = (fr.rows[y] ?? '').slice(seg.col).trimEnd();
      const cursor = fr.cursor[1] === y ? fr.cursor[0] - seg.col : null;
      const matches = (j) => states[j].text === text && states[j].cursor === cursor;
      if (matches(ptr)) continue;
      for (let j = pressedBy(fr.t); j > ptr; j--) {
        if (matches(j)) {
          // Keys up to j are on screen; a glyph a later key took away again before any frame
          // showed it counts as shown with that edit.
          for (let k = ptr; k < j; k++) shownAt[k] = f;
          ptr = j;
          break;
        }
      }
    }
    // The line's first key starts an epoch at a prompt: the page may hide what is typed until
    // the acknowledgement of that key confirms the line echoes. Keys typed before it count
    // from it as well (`framesFromAck`).
    const firstAck = ackOf(seg.first);
    result.lines.push({
      firstAckMs: firstAck && firstAck.t - start,
      keys: seg.keys.slice(0, count).map((key, k) => {
        const t = keyTime(seg.first + k);
        const f = shownAt[k];
        const from = firstAck && firstAck.t > t ? firstAck.t : t;
        return {
          key, glyph: isGlyph(key),
          frames: f === null ? null : f - firstAfter(t) + 1,
          framesFromAck: f === null ? null : Math.max(0, f - firstAfter(from) + 1),
          ms: f === null ? null : frameAt[f].t - t,
        };
      }),
    });
  }

  // A predicted character that goes while no key came since the frame before went because of
  // what the server said: it was confirmed if the terminal's own screen shows it there, else
  // refuted. One that goes with a key may be that key's doing (a Backspace over it) and is
  // not judged.
  const open = new Map();
  for (let f = 0; f < frameAt.length; f++) {
    const fr = frameAt[f];
    const here = new Map();
    for (const cell of fr.cells) {
      [...cell.text].forEach((ch, i) => here.set(`${fr.top + cell.y},${cell.x + i},${ch}`, { line: fr.top + cell.y, x: cell.x + i, ch }));
    }
    for (const [id, at] of here) if (!open.has(id)) open.set(id, { ...at, from: f });
    for (const [id, run] of [...open]) {
      if (here.has(id)) continue;
      open.delete(id);
      const keyed = f > 0 && pageKeys.some((k) => k.t > frameAt[f - 1].t && k.t <= fr.t);
      const real = (fr.real ?? fr.rows)[run.line - fr.top] ?? '';
      // Past the end of its row's text a cell is blank (the rows come right-trimmed).
      if (keyed || (real[run.x] ?? ' ') === run.ch) continue;
      // The key behind it: the last one before the frame it first showed in.
      let k = pageKeys.length - 1;
      while (k >= 0 && pageKeys[k].t > frameAt[run.from].t) k--;
      const ack = ackOf(k);
      result.wrong.push({
        ch: run.ch, line: run.line, x: run.x, key: k >= 0 ? typed[k] : null, keyIndex: k,
        shownMs: fr.t - frameAt[run.from].t, goneMs: k >= 0 ? fr.t - pageKeys[k].t : null,
        ackMs: ack && k >= 0 ? ack.t - pageKeys[k].t : null,
        // Frames sampled after the acknowledgement that still showed it.
        framesAfterAck: ack ? Math.max(0, f - firstAfter(ack.t)) : null,
      });
    }
  }
  result.unsettled = [...open.values()].map(({ line, x, ch }) => ({ line, x, ch }));
  return result;
}

// The figures of one analysed run: keystroke to glyph (p50, p90, share by the second sampled
// frame after its key), and the edits' alike.
const percentile = (xs, p) => {
  if (!xs.length) return null;
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
};
export function figures(result) {
  const keys = result.lines.flatMap((l) => l.keys);
  const glyphs = keys.filter((k) => k.glyph);
  const edits = keys.filter((k) => !k.glyph);
  const sum = (list) => ({
    n: list.length,
    p50: percentile(list.map((k) => k.ms ?? Infinity), 0.5),
    p90: percentile(list.map((k) => k.ms ?? Infinity), 0.9),
    withinFrame: list.filter((k) => k.frames !== null && k.frames <= 2).length / (list.length || 1),
    // The same, a key typed before its line's first acknowledgement counted from that.
    withinFrameOfAck: list.filter((k) => k.framesFromAck !== null && k.framesFromAck <= 2).length / (list.length || 1),
    never: list.filter((k) => k.frames === null).length,
  });
  return {
    glyphs: sum(glyphs),
    edits: sum(edits),
    passwordShown: result.passwords.reduce((n, p) => n + p.shown.length, 0),
    passwordKeys: result.passwords.reduce((n, p) => n + p.password.length, 0),
    wrongShown: result.wrong.length,
  };
}
