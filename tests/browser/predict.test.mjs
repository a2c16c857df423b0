// Keys shown before their echo, in headless Chromium against a real wsconsole through a relay
// that holds every chunk 50 or 150 ms each way, typed one key at a time at a person's pace
// (tests/harness/typing.mjs samples what the page shows at every animation frame):
// at a bash prompt every character stands at its place by the frame after its key (a line's
// first keys, which the page hides until one is confirmed, by the frame after the
// acknowledgement of the first), and the screen ends as it does without prediction; no character of a password shows at any frame,
// whether the program turned echo off before its prompt or after; and in vim, at a python
// prompt, after bash's completion and in a line editor that echoes a key as another (where
// the wrong glyph is shown), a prediction the terminal refutes is gone by the frame after the
// acknowledgement that covers its key, and the keys after it wait for a confirmation again. Frames are counted, never milliseconds; times
// are printed as figures.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { waitScreen } from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { startRelay } from '../harness/relay.mjs';
import {
  acknowledgements, analyse, figures, openTyping, predictState, takeTrace, typeLine, typePassword, typeRaw,
  waitPrompt, waitSettled,
} from '../harness/typing.mjs';
import { until } from '../harness/wsconsole.mjs';

const harness = path.join(path.dirname(fileURLToPath(import.meta.url)), '../harness');
const delays = [50, 150];
const relays = {};
const fx = consoleFixture('predict', {
  cmd: 'bash --norc --noprofile -i',
  env: { LATE_PROMPT: path.join(harness, 'late_prompt.py'), WRONG_ECHO: path.join(harness, 'wrong_echo.py') },
  setup: async ({ server }) => {
    for (const delayMs of delays) relays[delayMs] = await startRelay(server.port, { delayMs });
    return () => Promise.all(Object.values(relays).map((r) => r.close()));
  },
});

// vim, or vi (vim-tiny's), whichever is installed.
const editor = ['vim', 'vi'].find((name) => {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});

// A page through the relay of `delayMs` with ?predict=`setting`, once the page has asked
// for the hints and has their round trip: a command typed first gives it.
async function typingPage(delayMs, setting) {
  const page = await openTyping(fx.context, relays[delayMs].url, `&predict=${setting}`);
  await until('the page to ask for the hints', async () => (await predictState(page))?.hints);
  assert.equal((await predictState(page)).setting, setting);
  await typeLine(page, '$ ', 'true{Enter}');
  await until(`the round trip through ${delayMs} ms`, async () => (await predictState(page)).srtt !== null, 15000);
  return page;
}

const show = (ms) => (ms === null ? 'never' : `${Math.round(ms)}`);

describe('the measure', () => {
  // Frames 16 ms apart. A command line at column 2: `a`, Backspace, `b`, Enter, whose echoes
  // come late and one at a time; then a key the page predicts wrongly, refuted by the server.
  const frame = (rows, cursor, cells = [], real) => ({ rows, cursor, cells, top: 0, ...(real && { real }) });
  const samples = [
    frame(['$ '], [2, 0]), // 0: as before the keys, and still after `a`, Backspace and `b`
    frame(['$ a'], [3, 0]), // 1: the echo of `a`
    frame(['$ '], [2, 0]), // 2: the echo of the Backspace: the line as before
    frame(['$ b'], [3, 0]), // 3: the echo of `b`
    frame(['$ bx'], [4, 0], [{ x: 3, y: 0, text: 'x', underline: true }], ['$ b']), // 4: `x` predicted
  ];
  const trace = {
    source: 'seen',
    keys: [['a', 10], ['Backspace', 20], ['b', 30], ['Enter', 40], ['x', 100]].map(([key, t]) => ({ key, t })),
    frames: [[5, 0], [16, 0], [32, 0], [48, 1], [64, 2], [80, 3], [112, 4], [128, 4], [144, 4], [160, 4], [176, 3]],
    samples,
    socket: [{ t: 0, dir: 'out', type: 'h', text: 'et' },
      ...[10, 20, 30, 40, 100].map((t) => ({ t: t + 1, dir: 'out', type: 'i', bytes: 1 })),
      { t: 150, dir: 'in', type: 'e', text: '5' }],
    segments: [{ kind: 'line', line: 0, col: 2, first: 0, keys: ['a', 'Backspace', 'b', 'Enter'] },
      { kind: 'raw', first: 4, keys: ['x'] }],
  };

  test('a key counts from the frame that shows the line as it stands after it; a refuted cell, from the acknowledgement', () => {
    const { lines, wrong, unsettled } = analyse(trace);
    // The frame at 32 ms reads as the line after the Backspace, but it is the line from before
    // `a`: nothing of the three keys is on screen until 48 ms.
    assert.deepEqual(lines[0].keys.map(({ key, frames, ms }) => [key, frames, ms]),
      [['a', 3, 38], ['Backspace', 3, 44], ['b', 4, 50]]);
    assert.deepEqual(wrong.map(({ ch, key, goneMs, ackMs, framesAfterAck }) => ({ ch, key, goneMs, ackMs, framesAfterAck })),
      [{ ch: 'x', key: 'x', goneMs: 76, ackMs: 50, framesAfterAck: 1 }]);
    assert.deepEqual(unsettled, []);
    assert.deepEqual(figures(analyse(trace)).glyphs, { n: 2, p50: 50, p90: 50, withinFrame: 0, withinFrameOfAck: 1, never: 0 });
  });

  test('a password character on screen at any frame is found; one there before it was typed voids the run', () => {
    const typed = (rows) => ({
      source: 'seen', keys: [{ key: 'q', t: 10 }, { key: 'Enter', t: 20 }],
      frames: [[5, 0], [16, 1], [32, 2]], samples: rows.map((r) => frame([r], [0, 0])),
      segments: [{ kind: 'password', password: 'q', first: 0, keys: ['q', 'Enter'] }],
    });
    assert.deepEqual(analyse(typed(['pw: ', 'pw: q', 'pw: '])).passwords, [{ password: 'q', shown: 'q' }]);
    assert.deepEqual(analyse(typed(['pw: ', 'pw: ', 'pw: '])).passwords, [{ password: 'q', shown: '' }]);
    assert.throws(() => analyse(typed(['q pw: ', 'q pw: ', 'pw: '])), /before the password was typed/);
  });
});

describe('keys shown before their echo', () => {
  for (const delayMs of delays) {
    // A line's first keys start an epoch (the prompt may be a password's, echo turned off after
    // it was printed): they may wait for the acknowledgement of the first, then show by the
    // frame after it.
    test(`at a bash prompt through ${delayMs} ms each way, each character shows by the frame after its key, or after the line's first acknowledgement; the screen ends as without prediction`, async () => {
      const ends = {};
      for (const setting of ['auto', 'never']) {
        const page = await typingPage(delayMs, setting);
        await typeLine(page, '$ ', 'echo hello world{Enter}');
        await waitScreen(page, '\nhello world\n$ ');
        await waitSettled(page);
        const trace = await takeTrace(page);
        const { lines } = analyse(trace);
        const keys = lines.at(-1).keys;
        console.log(`FIGURE ${delayMs} ms each way, predict=${setting}: key to glyph ms ${keys.map((k) => show(k.ms)).join(' ')}; ` +
          `frames ${keys.map((k) => k.frames ?? '-').join(' ')}; the first key's acknowledgement after ${show(lines.at(-1).firstAckMs)} ms`);
        if (setting === 'auto') {
          assert.equal(trace.source, 'seen');
          const late = keys.filter((k) => k.framesFromAck === null || k.framesFromAck > 2);
          assert.deepEqual(late, [], `keys not on screen by the second frame after them or the first acknowledgement: ${JSON.stringify(late)}`);
          // What is left to the epoch's first keys: those typed after the first acknowledgement
          // show by the frame after their key.
          assert.ok(keys.some((k) => k.frames <= 2), 'no key shown by the frame after it');
        } else {
          // Never means never: no frame draws a predicted cell.
          assert.deepEqual(trace.samples.filter((s) => s.cells.length || s.real), []);
        }
        ends[setting] = await page.evaluate(() => window.wsconsole.screen());
        assert.deepEqual(page.errors, []);
        await page.close();
      }
      assert.deepEqual(ends.auto, ends.never);
    });
  }

  test('no character of a password shows at any frame: read -s, getpass, a prompt that turns echo off after it', async () => {
    // Letters that are nowhere else on screen: any of them seen is the password's.
    const password = 'qzjx';
    const prompts = [
      ['read -s', "read -s -p 'pass: ' pw; echo; echo \"got ${#pw}\"", 'pass: '],
      ['getpass', 'python3 -c \'import getpass; s = getpass.getpass("pass: "); print("got", len(s))\'', 'pass: '],
      ['echo off after the prompt', 'python3 "$LATE_PROMPT"', 'Password: '],
    ];
    for (const delayMs of delays) {
      for (const setting of ['auto', 'always']) {
        const page = await typingPage(delayMs, setting);
        for (const [name, command, prompt] of prompts) {
          await typeLine(page, '$ ', 'clear{Enter}');
          await typeLine(page, '$ ', `${command}{Enter}`);
          await typePassword(page, prompt, password);
          const lines = await waitScreen(page, '\n$ ');
          const said = lines.join('\n').match(/\n(got \d+|too early)\n/)?.[1];
          assert.notEqual(said, 'too early', `${name}: the key came before the program turned echo off (the machine too slow for the fixture)`);
          assert.equal(said, `got ${password.length}`, `${name}, ${setting}, ${delayMs} ms`);
        }
        await waitSettled(page);
        const { passwords } = analyse(await takeTrace(page));
        assert.deepEqual(passwords.map((p) => p.shown), prompts.map(() => ''),
          `password characters shown (${setting}, ${delayMs} ms): ${JSON.stringify(passwords)}`);
        assert.deepEqual(page.errors, []);
        await page.close();
      }
    }
  });

  // A session that provokes refutations: keys a program takes without echo, or echoes
  // elsewhere than the cursor.
  const refuting = [
    // Completion inserts what the page cannot know; the keys after it land further right.
    ['bash completion', async (page) => {
      await typeLine(page, '$ ', 'cd "$(mktemp -d)" && touch alpha-one alpha-two && echo made{Enter}');
      await waitScreen(page, '\nmade\n$ ');
      await typeRaw(page, 'ls al{Tab}o{Tab}{Enter}');
      await waitScreen(page, '\nalpha-one\n$ ');
    }],
    // Python's own line editing: completion of a name, and its result.
    ['python prompt', async (page) => {
      await typeLine(page, '$ ', 'python3 -q{Enter}');
      await waitScreen(page, '>>> ');
      await typeRaw(page, 'pri{Tab}6*7){Enter}');
      await waitScreen(page, '\n42\n>>> ');
      await typeRaw(page, '{C-d}');
      await waitScreen(page, '\n$ ');
    }],
    // Insert mode and back: `i` and `x` in normal mode and the command line show no glyph at
    // the cursor.
    ['vim insert mode', async (page) => {
      await typeLine(page, '$ ', `${editor} -u NONE -N -n -i NONE{Enter}`);
      await until('vim', async () => (await page.evaluate(() => window.wsconsole.screen().type)) === 'alternate');
      await typeRaw(page, 'ihello there{Esc}xx0i>{Esc}:q!{Enter}');
      await until('vim gone', async () => (await page.evaluate(() => window.wsconsole.screen().type)) === 'normal');
      await waitScreen(page, '\n$ ');
    }, !editor && 'no vim or vi (make test-deps installs vim-tiny)'],
    // A line editor that echoes `z` as `Z` (tests/harness/wrong_echo.py): typed after keys
    // that confirm the epoch, `z` shows, and its echo refutes it. The keys after it (those
    // typed before the refutation go with it) start over hidden, until one of them is
    // confirmed.
    ['a key echoed as another', async (page) => {
      await typeLine(page, '$ ', 'python3 "$WRONG_ECHO"{Enter}');
      await waitPrompt(page, '~ ');
      await typeRaw(page, 'the lazy dog sleeps all day{Enter}');
      await waitScreen(page, '\nsaid: the laZy dog sleeps all day\n~ ');
      await typeRaw(page, '{C-d}');
      await waitScreen(page, '\n$ ');
    }, null, (trace, stats, row, delayMs) => {
      const seg = trace.segments.find((s) => s.kind === 'raw' && s.keys.includes('z'));
      const kz = seg.first + seg.keys.indexOf('z');
      const enter = seg.first + seg.keys.indexOf('Enter');
      const frames = trace.frames.map(([t, s]) => ({ t, ...trace.samples[s] }));
      const showsZ = (f) => f.cells.some((c) => c.text === 'z');
      const shown = frames.findIndex((f) => f.t > trace.keys[kz].t && showsZ(f));
      assert.ok(shown >= 0, `${row}: the wrong glyph z never showed`);
      assert.ok(stats.wrongShown >= 1, `${row}: the page counted no wrong prediction shown`);
      const ackOf = acknowledgements(trace);
      const ack = ackOf(kz);
      assert.ok(ack, `${row}: no acknowledgement covers z`);
      // Gone by the frame after the acknowledgement (the first sampled after it has a frame's
      // slack for the order of the frame callbacks).
      const afterAck = frames.findIndex((f) => f.t > ack.t);
      const stayed = frames.slice(afterAck + 1).filter(showsZ).map((f) => Math.round(f.t - ack.t));
      assert.deepEqual(stayed, [], `${row}: z still shown this many ms after its acknowledgement`);
      const gone = frames.findIndex((f, i) => i > shown && !showsZ(f));
      // From then on, whenever nothing is predicted, the page shows the terminal's own rows.
      const differ = frames.slice(gone).filter((f) => !f.cells.length && f.real);
      assert.deepEqual(differ, [], `${row}: frames unlike the terminal's screen with nothing predicted`);
      // The keys typed after the refutation: none shows before the acknowledgement of the
      // first of them, and they show again after it.
      const next = trace.keys.findIndex((k, i) => i > kz && k.t > frames[gone].t);
      assert.ok(next > kz && next < enter, `${row}: no key typed after the refutation`);
      const confirm = ackOf(next);
      assert.ok(confirm, `${row}: no acknowledgement covers the first key after the refutation`);
      const early = frames.filter((f) => f.t > frames[gone].t && f.t < confirm.t && f.cells.length);
      assert.deepEqual(early, [], `${row}: keys of the new epoch shown before one was confirmed`);
      // Through 50 ms each way the first of them is confirmed and the rest of the line shows
      // again. Through 150 ms the echoes of the keys typed before the refutation are still on
      // their way when the next key comes, and each new epoch's first key is refuted in turn
      // until typing pauses: nothing wrong shows, and nothing shows again on that line.
      if (delayMs <= 50) {
        assert.ok(frames.some((f) => f.t > confirm.t && f.t < trace.keys[enter].t && f.cells.length),
          `${row}: nothing predicted shown again once the new epoch was confirmed`);
      }
    }],
  ];

  for (const delayMs of delays) {
    test(`through ${delayMs} ms each way a refuted prediction is gone by the frame after the acknowledgement of its key: ${refuting.map(([n]) => n).join(', ')}`, async (t) => {
      for (const setting of ['auto', 'always']) {
        for (const [name, session, skip, check] of refuting) {
          if (skip) {
            t.diagnostic(`${name}: ${skip}`);
            continue;
          }
          const page = await typingPage(delayMs, setting);
          await session(page);
          await waitSettled(page);
          const trace = await takeTrace(page);
          const { wrong, unsettled } = analyse(trace);
          const { stats } = await predictState(page);
          const row = `${name}, predict=${setting}, ${delayMs} ms`;
          console.log(`FIGURE ${row}: ${JSON.stringify(stats)}; wrong glyphs gone ${wrong.map((w) => `${w.ch}@${show(w.goneMs)} ms (ack ${show(w.ackMs)})`).join(', ') || 'none shown'}`);
          assert.ok(stats.predicted > 0, `${row}: nothing predicted`);
          assert.deepEqual(unsettled, [], `${row}: predicted cells left`);
          const stayed = wrong.filter((w) => w.framesAfterAck === null || w.framesAfterAck > 1);
          assert.deepEqual(stayed, [], `${row}: wrong glyphs shown past the acknowledgement of their key`);
          check?.(trace, stats, row, delayMs);
          assert.deepEqual(page.errors, []);
          await page.close();
        }
      }
    });
  }
});
