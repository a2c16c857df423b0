// How long a keystroke's echo takes to reach the page's terminal under wsconsole.v2, with the
// socket on the page's main thread (the default) and in a worker (?transport=worker), taking
// turns on fresh bare pages (tests/harness/bare.mjs): one key every 20 ms into bash, timed in
// the page from handing the key to the terminal's input to the echo's write into xterm.js.
//
//   node bench/page_echo.mjs [ROUNDS] [KEYS]
import fs from 'node:fs';
import { openBareConsole } from '../tests/harness/bare.mjs';
import { shellEnv, wsQuery } from '../tests/harness/browser.mjs';
import { median, Server, tempDir } from '../tests/harness/wsconsole.mjs';

const rounds = Number(process.argv[2] || 3);
const keys = Number(process.argv[3] || 50);
const ways = [['main thread', ''], ['worker', '&transport=worker']];

// In the page: `count` keys after 10 left out while the page warms up; the echo times in ms.
function echoTimes(count) {
  const term = window.wsconsole.term;
  const write = term.write.bind(term);
  let echoed = null;
  term.write = (data, done) => {
    write(data, done);
    if (echoed) {
      const resolve = echoed;
      echoed = null;
      resolve();
    }
  };
  return (async () => {
    const times = [];
    for (let i = 0; i < count + 10; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      const t0 = performance.now();
      await new Promise((resolve) => {
        echoed = resolve;
        term.input('x');
      });
      if (i >= 10) times.push(performance.now() - t0);
    }
    return times;
  })();
}

const work = tempDir('wsc-echo-');
const server = await Server.start('bash --norc', { env: shellEnv });
try {
  const all = new Map(ways.map(([name]) => [name, []]));
  for (let round = 0; round < rounds; round++) {
    for (const [name, query] of ways) {
      const page = await openBareConsole(work, wsQuery(server.url, query));
      try {
        const times = await page.evaluate(echoTimes, keys);
        all.get(name).push(median(times));
        console.log(`round ${round} ${name}: echo median ${median(times).toFixed(2)} ms, ` +
          `90th percentile ${[...times].sort((a, b) => a - b)[Math.floor(times.length * 0.9)].toFixed(2)} ms`);
      } finally {
        await page.close();
      }
    }
  }
  const [a, b] = ways.map(([name]) => median(all.get(name)));
  console.log(`median of the rounds: main thread ${a.toFixed(2)} ms, worker ${b.toFixed(2)} ms, worker/main ${(b / a).toFixed(2)}`);
} finally {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
