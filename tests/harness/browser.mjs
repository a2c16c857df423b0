// Headless Chromium with the web page of web/: launching it, opening the page
// against a server, and reading what the terminal shows.
import fs from 'node:fs';
import os from 'node:os';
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

const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// A browser with its own profile in `dir`, so that what the page stores lasts across pages.
// Playwright turns the back/forward cache off unless `backForwardCache` (it keeps only pages
// served over HTTP).
export function launchBrowser(dir, { backForwardCache = false } = {}) {
  return chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    ignoreDefaultArgs: backForwardCache ? ['--disable-back-forward-cache'] : [],
    args: chromiumArgs,
    viewport: { width: 900, height: 600 },
  });
}

// A browser whose contexts are made by the test (browser.newContext), e.g. a phone's.
export function launchChromium() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

// A phone in Chromium's mobile emulation.
export const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

// Screenshots go to WSC_TEST_OUT (ctest sets it to a directory of the test's own), else to a
// new directory; the test prints where each one is, to be looked at.
let shots = null;
export async function screenshot(page, name) {
  shots ??= process.env.WSC_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'wsc-screenshots-'));
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
  return file;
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
