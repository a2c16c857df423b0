// The page's long measurements in several rounds, which the suite runs once each: a Ctrl-C
// after a flood (`yes`, `seq`, `yes` with every core busy) and five floods in a row on one
// page, under both protocols; the numbered 64 MiB `cat` direct, against xterm.js from memory,
// and through the 25 ms relay; the cut `cat` resumed, and the time from the network back to
// an echo over at least five drops, and from the network back to the first output after
// outages of 0.5 to 30 s. It runs the browser tests themselves with more rounds, so
// each round still checks what the suite checks, and prints their figures: medians with every
// round's value. A failed check fails the run.
//
//   node bench/page_flood.mjs [ROUNDS] [flood|delay|resume ...]     default 3, all three
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] || 3);
const wanted = process.argv.slice(3);

// Each test file, the settings that give it `rounds` rounds, and the tests that measure (the
// others check behaviour the suite covers and measure nothing).
const files = {
  flood: { env: { FLOOD_RUNS: rounds, FLOODS_ON_ONE_PAGE: 5 } },
  delay: { env: { FLOOD_RUNS: rounds } },
  resume: { env: { RESUME_ROUNDS: Math.max(rounds, 5), OUTAGE_ROUNDS: rounds },
    only: ['cut ten times', 'the bar shows', 'back soon after the network returns'] },
};

if (!(rounds >= 1) || wanted.some((w) => !(w in files))) {
  console.error(`usage: node bench/page_flood.mjs [ROUNDS] [${Object.keys(files).join('|')} ...]`);
  process.exit(2);
}

function runFile(name, { env, only = [] }) {
  const args = ['--test-reporter=spec', ...only.map((o) => `--test-name-pattern=${o}`),
    path.join(here, '..', 'tests', 'browser', `${name}.test.mjs`)];
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('close', (code) => resolve({ code, out }));
  });
}

let failed = false;
for (const name of wanted.length ? wanted : Object.keys(files)) {
  const t0 = Date.now();
  const { code, out } = await runFile(name, files[name]);
  const figures = out.split('\n').filter((l) => l.includes('FIGURE')).map((l) => l.trim());
  console.log(`${name}: ${rounds} round(s) in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  for (const f of figures) console.log(`  ${f}`);
  // Exit status 77: a piece (Chromium, an npm package) is missing; the test said which.
  if (code !== 0) {
    failed = true;
    console.log(code === 77 ? `  skipped:\n${out}` : `  FAILED (exit ${code}):\n${out}`);
  }
}
process.exit(failed ? 1 : 0);
