// Chromium driven over the DevTools protocol directly, for the throughput figures. Playwright
// has every page report each WebSocket frame to it (a binary one in base64), which on a fast
// stream costs the browser and the test more than the page's own work: a page that only
// counts 64 KiB binary messages took them at 10-12 MiB/s under Playwright and at 37-41 MiB/s
// here on the same machine in the same minute. A bare page has only what the tests evaluate.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumPath, pageFile } from './browser.mjs';
import { need, ownChild, sleep, until } from './wsconsole.mjs';

const { default: WebSocket } = await need('ws');

// Chromium with its profile in `dir`, showing `url`; resolves once its page answers.
export async function openBare(dir, url) {
  const profile = fs.mkdtempSync(path.join(dir, 'bare-'));
  const proc = ownChild(spawn(chromiumPath, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--window-size=900,600', `--user-data-dir=${profile}`, '--remote-debugging-port=0', url], { stdio: 'ignore' }));
  const portFile = path.join(profile, 'DevToolsActivePort');
  await until('Chromium to listen for DevTools', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes('\n'));
  const port = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0]);
  const target = await until('the page target', async () => {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
    return targets.find((t) => t.type === 'page');
  });
  const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 1 << 30 });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const replies = new Map();
  // `send` issues any DevTools command to the page (profiling); `pid` is Chromium's own.
  const page = { errors: [], pid: proc.pid };
  ws.on('message', (data) => {
    const m = JSON.parse(data);
    if (replies.has(m.id)) {
      replies.get(m.id)(m);
      replies.delete(m.id);
    } else if (m.method === 'Runtime.exceptionThrown') {
      page.errors.push(m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
    } else if (m.method === 'Inspector.targetCrashed') {
      // The renderer is gone: nothing evaluated will answer.
      page.crashed = true;
      for (const reply of replies.values()) reply({ error: { message: 'the page crashed' } });
      replies.clear();
    }
  });
  let next = 0;
  const send = (method, params = {}) => new Promise((resolve) => {
    if (page.crashed) {
      resolve({ error: { message: 'the page crashed' } });
      return;
    }
    const id = ++next;
    replies.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  page.send = send;
  await send('Runtime.enable');
  await send('Inspector.enable');
  // As Playwright's page.evaluate: `fn` runs in the page with `arg`; its result comes back.
  page.evaluate = async (fn, arg) => {
    const reply = await send('Runtime.evaluate', {
      expression: `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true,
    });
    if (reply.error) throw new Error(reply.error.message);
    const { result, exceptionDetails } = reply.result;
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  page.waitForFunction = async (fn, arg, { polling = 100, timeout = 30000 } = {}) => {
    const deadline = Date.now() + timeout;
    while (!(await page.evaluate(fn, arg))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
      await sleep(polling);
    }
  };
  page.close = async () => {
    ws.close();
    proc.kill('SIGKILL');
    await new Promise((resolve) => (proc.exitCode !== null || proc.signalCode !== null ? resolve() : proc.once('exit', resolve)));
  };
  return page;
}

// A bare page of the web console with `query`, once the shell's prompt shows.
export async function openBareConsole(dir, query) {
  const page = await openBare(dir, pageFile + query);
  await page.waitForFunction(() => {
    const app = window.wsconsole;
    if (!app || app.state !== 'connected') return false;
    const buf = app.term.buffer.active;
    for (let i = 0; i < buf.length; i++) if (buf.getLine(i).translateToString(true).includes('$ ')) return true;
    return false;
  }, undefined, { timeout: 10000 });
  return page;
}
