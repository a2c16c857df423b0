// Makes web/screenshot.png, the picture that opens web/README.md: the page in headless
// Chromium against a real wsconsole (on a free loopback port) running bash in this
// repository, with a few colored commands on its screen.
//
//   node scripts/screenshot-page.mjs [OUT.png]      (WSCONSOLE= the server, CHROMIUM= the browser)
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openConsole, wsQuery } from '../tests/harness/browser.mjs';
import { repoRoot, Server, tempDir, until } from '../tests/harness/wsconsole.mjs';

const out = path.resolve(process.argv[2] || path.join(repoRoot, 'web/screenshot.png'));
process.chdir(repoRoot);
const work = tempDir('wsc-screenshot-');
const server = await Server.start('bash --norc', {
  env: {
    HOME: repoRoot, // the prompt shows the repository as ~
    HISTFILE: '',
    TERM: 'xterm-256color',
    PS1: '\\[\\e[1;32m\\]you@wsconsole\\[\\e[0m\\]:\\[\\e[1;34m\\]\\w\\[\\e[0m\\]$ ',
    GIT_PAGER: '',
    LS_COLORS: '',
  },
});
const context = await launchBrowser(work);
try {
  const console = await openConsole(context, wsQuery(server.url));
  await console.setViewportSize({ width: 960, height: 560 });
  await console.click('#screen');
  // Typed as a person types, so that the bar has the round trip from their echo; each
  // command once the last has given its prompt back, so that none is echoed as typeahead.
  const prompt = 'you@wsconsole:~$';
  const state = () => console.evaluate((prompt) => {
    const { rows, cursor } = window.wsconsole.screen();
    return { prompts: window.wsconsole.lines().filter((l) => l.startsWith(prompt)).length, atPrompt: rows[cursor[1]]?.trimEnd() === prompt, top: cursor[1] === 0 };
  }, prompt);
  const type = async (command, ready) => {
    await console.keyboard.type(command, { delay: 15 });
    await console.keyboard.press('Enter');
    await until(`the prompt after ${command}`, async () => ready(await state()));
  };
  await type(`printf '\\033]0;wsconsole: ~\\007'; clear`, (s) => s.atPrompt && s.top);
  const base = (await state()).prompts;
  const commands = [
    `git log --graph --color=always --format='%C(yellow)%h%C(reset) %<(70,trunc)%s' -8`,
    'ls --color=always -F web web/src',
    'grep --color=always -n srtt web/src/rtt.js | head -4',
    'echo "$(nproc) cores, $(uptime -p)"',
  ];
  for (const [i, command] of commands.entries()) await type(command, (s) => s.atPrompt && s.prompts === base + i + 1);
  await until('the round trip in the bar', async () => / ms$/.test(await console.textContent('#link')));
  await console.screenshot({ path: out });
  process.stdout.write(`wrote ${out} (${fs.statSync(out).size} bytes)\n`);
} finally {
  await context.close();
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
