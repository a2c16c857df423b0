// A person typing into the page through a link with a round trip, with prediction and without
// it, side by side: the same scripted session (shell commands, edits with Backspace and the
// arrows, a python session, three lines into a line editor that echoes `z` as `Z`, two
// password prompts) typed one key at a time 80-150 ms apart,
// through the delay relay (tests/harness/relay.mjs) at 25, 50 and 150 ms each way, on a fresh
// page each (?predict=never, then ?predict=auto, taking turns). The page is sampled at every
// animation frame (tests/harness/typing.mjs). Per run:
//   - key to glyph, p50 and p90 (ms): from a typing key to the first frame that shows the
//     command line as it stands after that key (its glyph at its place, the cursor after it);
//   - on screen by the frame after the key (the first or second frame sampled after it), and
//     the same with a line's first keys counted from the acknowledgement of its first key
//     (until which the page hides a new epoch's keys);
//   - the edits (Backspace, arrows) alike;
//   - wrong predictions shown per 1000 keys: predicted cells that went while the terminal's
//     screen showed something else there (the harness's count, and the page's own
//     stats.wrongShown); the line editor's `z` makes some (tests/harness/wrong_echo.py);
//   - password characters shown at any frame.
// Nothing is asserted; the figures go in bench/README.md.
//
//   node bench/page_typing.mjs [ROUNDS] [DELAYS]       e.g. node bench/page_typing.mjs 1 25,50,150
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, shellEnv, waitScreen } from '../tests/harness/browser.mjs';
import { startRelay } from '../tests/harness/relay.mjs';
import {
  analyse, figures, openTyping, predictState, takeTrace, typeLine, typePassword, typeRaw, waitPrompt, waitSettled,
} from '../tests/harness/typing.mjs';
import { Server, tempDir, until } from '../tests/harness/wsconsole.mjs';

const rounds = Number(process.argv[2] || 1);
const delays = (process.argv[3] || '25,50,150').split(',').map(Number);
const settings = ['never', 'auto'];
const here = path.dirname(fileURLToPath(import.meta.url));

// Letters the rest of the session never shows (the screen is cleared before the prompts).
const password = 'qzjxQZJX';
const shell = [
  'echo hello world',
  "printf '%s\\n' one two three",
  'echo tpyo{BS}{BS}{BS}ypo mended',
  'echo abc{Left}{Left}X{Right}{Right}Y',
  'for i in 1 2 3; do echo "n=$i"; done',
  'echo big red bus{Left}{Left}{Left}old {Right}{Right}{Right}',
  'echo $((6 * 7)) is the answer',
  'seq 1 3 | paste -sd+ | bc{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}{BS}echo six',
];
const python = [
  '1 + 1',
  '[n * n for n in range(5)]',
  's = "hello"',
  's.upper()',
  'sum(range(10{BS}01))',
  '"-".join(["a", "b", "c"])',
];
// Into tests/harness/wrong_echo.py, which echoes each `z` as `Z`: a `z` the page predicts is
// refuted, shown first where its epoch was confirmed by the keys before it.
const misechoed = [
  'the lazy dog sleeps all day',
  'pizza for the whole team',
  'we are amazed by the size of it',
];

async function session(page) {
  for (const line of shell) await typeLine(page, '$ ', `${line}{Enter}`);
  await typeLine(page, '$ ', 'python3 -q{Enter}');
  for (const line of python) await typeLine(page, '>>> ', `${line}{Enter}`);
  await waitScreen(page, "\n'a-b-c'\n>>> ");
  await typeRaw(page, '{C-d}');
  await typeLine(page, '$ ', 'python3 "$WRONG_ECHO"{Enter}');
  for (const line of misechoed) {
    await waitPrompt(page, '~ ');
    await typeRaw(page, `${line}{Enter}`);
    await waitScreen(page, `\nsaid: ${line.replaceAll('z', 'Z')}\n~ `);
  }
  await typeRaw(page, '{C-d}');
  await typeLine(page, '$ ', 'clear{Enter}');
  await typeLine(page, '$ ', "read -s -p 'pass: ' pw; echo; echo \"got ${#pw}\"{Enter}");
  await typePassword(page, 'pass: ', password);
  await typeLine(page, '$ ', 'python3 "$LATE_PROMPT"{Enter}');
  await typePassword(page, 'Password: ', password);
  await typeLine(page, '$ ', 'echo bye{Enter}');
  await waitScreen(page, '\nbye\n$ ');
}

const ms = (x) => (x === null ? '-' : Number.isFinite(x) ? `${Math.round(x)}` : 'never');
const pct = (x) => `${Math.round(x * 100)} %`;

const work = tempDir('wsc-typing-');
const server = await Server.start('bash --norc --noprofile -i', {
  env: {
    ...shellEnv,
    LATE_PROMPT: path.join(here, '../tests/harness/late_prompt.py'),
    WRONG_ECHO: path.join(here, '../tests/harness/wrong_echo.py'),
  },
});
const relays = {};
for (const delayMs of delays) relays[delayMs] = await startRelay(server.port, { delayMs });
const context = await launchBrowser(work);
const rows = [];
try {
  for (let round = 0; round < rounds; round++) {
    for (const delayMs of delays) {
      for (const setting of round % 2 ? [...settings].reverse() : settings) {
        const page = await openTyping(context, relays[delayMs].url, `&predict=${setting}`);
        // The round trip first, as anyone's first command gives it.
        await typeLine(page, '$ ', 'true{Enter}');
        await waitScreen(page, '\n$ ');
        if (await predictState(page)) {
          await until('the round trip from the hints', async () => (await predictState(page)).srtt !== null, 15000).catch(() => {});
        }
        const before = await predictState(page);
        await session(page);
        await waitSettled(page);
        const trace = await takeTrace(page);
        const after = await predictState(page);
        const f = figures(analyse(trace));
        const keys = trace.keys.length;
        const row = {
          delayMs, setting, source: trace.source, keys, ...f,
          pageWrong: after ? after.stats.wrongShown - before.stats.wrongShown : null,
          srtt: before?.srtt ?? null,
        };
        rows.push(row);
        console.log(`round ${round} ${delayMs} ms ${setting}: ${keys} keys, glyph p50 ${ms(f.glyphs.p50)} p90 ${ms(f.glyphs.p90)} ms, ` +
          `by the next frame ${pct(f.glyphs.withinFrame)} of ${f.glyphs.n} (${pct(f.glyphs.withinFrameOfAck)} counting a line's first keys from its first acknowledgement), edits p50 ${ms(f.edits.p50)} ms, ` +
          `wrong shown ${f.wrongShown} (page ${row.pageWrong ?? '-'}), password characters shown ${f.passwordShown} of ${f.passwordKeys}` +
          (trace.source === 'seen' ? `; the page's round trip at the start ${ms(row.srtt)} ms` : ' (the page has no overlay: screen() sampled)'));
        if (page.errors.length) console.log(`page errors: ${page.errors.join('; ')}`);
        await page.close();
      }
    }
  }
  console.log('\n| each way | prediction | keys | glyph p50 | glyph p90 | by the next frame | (from the first ack) | edits p50 | wrong shown /1000 keys (page) | password chars shown |');
  console.log('|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.delayMs} ms | ${r.setting} | ${r.keys} | ${ms(r.glyphs.p50)} ms | ${ms(r.glyphs.p90)} ms | ${pct(r.glyphs.withinFrame)} | ${pct(r.glyphs.withinFrameOfAck)} | ` +
      `${ms(r.edits.p50)} ms | ${(1000 * r.wrongShown / r.keys).toFixed(1)} (${r.pageWrong === null ? '-' : (1000 * r.pageWrong / r.keys).toFixed(1)}) | ` +
      `${r.passwordShown} of ${r.passwordKeys} |`);
  }
} finally {
  await context.close();
  for (const r of Object.values(relays)) await r.close();
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
