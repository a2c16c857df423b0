// Headless Chromium with the web page of web/: launching it, opening the page
// against a server, and reading what the terminal shows.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { need, repoRoot, skipAll, until } from './wsconsole.mjs';

export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  skipAll(`no Chromium at ${chromiumPath} (Debian package chromium; make test-deps installs it)`);
}
const { chromium } = await need('playwright-core');

// WSCONSOLE_PAGE=path/to/index.html puts another copy of the page under test (the benchmarks'
// before and after).
export const pageFile = pathToFileURL(process.env.WSCONSOLE_PAGE ? path.resolve(process.env.WSCONSOLE_PAGE)
  : path.join(repoRoot, 'web/index.html')).href;
export const shellEnv = { PS1: '$ ', HISTFILE: '', TERM: 'xterm-256color' };

// A browser with its own profile in `dir`, so that what the page stores lasts across pages.
export function launchBrowser(dir) {
  return chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 600 },
  });
}

export const wsQuery = (url, extra = '') => `?ws=${encodeURIComponent(url)}${extra}`;

// A page of `context` connected with `query`, once the shell's prompt shows.
export async function openConsole(context, query) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(pageFile + query);
  await page.waitForSelector('#status[data-state="connected"]', { timeout: 10000 });
  await waitScreen(page, '$ ');
  return page;
}

// The terminal's lines, scrollback included, with wrapped rows joined to their line.
export function screenLines(page) {
  return page.evaluate(() => window.wsconsole.lines());
}

export async function waitScreen(page, text, timeoutMs = 10000) {
  let lines = [];
  try {
    await until(`${JSON.stringify(text)} on the screen`, async () => {
      lines = await screenLines(page);
      return lines.join('\n').includes(text);
    }, timeoutMs);
  } catch (e) {
    const shown = lines.join('\n').trimEnd().split('\n');
    e.message += `; the screen ended with:\n${shown.slice(-15).join('\n')}`;
    throw e;
  }
  return lines;
}

export async function run(page, command) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

// The shell's process id, as the shell itself reports it.
export async function shellPid(page) {
  const marker = `pid${Date.now() % 100000}`;
  await run(page, `echo ${marker}=$$`);
  const lines = await waitScreen(page, `\n${marker}=`);
  return Number(lines.join('\n').match(new RegExp(`\\n${marker}=(\\d+)`))[1]);
}

export const status = (page) => page.$eval('#status', (e) => e.dataset.state);
