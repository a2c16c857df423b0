// The web page in headless Chromium against a real wsconsole running bash: typing and
// pasting, window resizes reaching the terminal, multi-byte and broken output, reconnecting,
// and the hang-up when the tab closes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { need, repoRoot, Server, skipAll, tempDir, until } from '../harness/wsconsole.mjs';

const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromiumPath)) {
  skipAll(`no Chromium at ${chromiumPath} (Debian package chromium; make test-deps installs it)`);
}
const { chromium } = await need('playwright-core');

const pageFile = pathToFileURL(path.join(repoRoot, 'examples/web/index.html')).href;
const shellEnv = { PS1: '$ ', HISTFILE: '', TERM: 'xterm-256color' };

let work;
let context;
let server;

before(async () => {
  work = tempDir('wsc-browser-');
  server = await Server.start('bash --norc', { env: shellEnv });
  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 600 },
  });
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A page connected to `server`; `query` picks how the page is told where the server is.
async function openConsole(query = `?ws=${encodeURIComponent(server.url)}`) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(pageFile + query);
  await page.waitForSelector('#status[data-state="connected"]', { timeout: 10000 });
  await waitScreen(page, '$ ');
  return page;
}

// The terminal's lines, scrollback included, with wrapped rows joined to their line.
function screenLines(page) {
  return page.evaluate(() => {
    const buf = window.wsconsole.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) {
      const line = buf.getLine(i);
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    return lines;
  });
}

async function waitScreen(page, text, timeoutMs = 10000) {
  let lines = [];
  await until(`${JSON.stringify(text)} on the screen; screen was:\n${lines.join('\n')}`, async () => {
    lines = await screenLines(page);
    return lines.join('\n').includes(text);
  }, timeoutMs);
  return lines;
}

async function run(page, command) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

const termSize = (page) => page.evaluate(() => ({ cols: window.wsconsole.term.cols, rows: window.wsconsole.term.rows }));
const status = (page) => page.$eval('#status', (e) => e.dataset.state);

describe('web console', () => {
  test('a typed command and a pasted one run and show on the rendered screen', async () => {
    const page = await openConsole(`?host=127.0.0.1&port=${server.port}`);
    await run(page, 'echo typed-$((40+2))');
    await waitScreen(page, '\ntyped-42');
    // What xterm drew into the page, not only its buffer.
    assert.match(await page.$eval('.xterm-rows', (e) => e.textContent), /typed-42/);

    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'echo pasted-$((3*3))');
      document.querySelector('.xterm-helper-textarea')
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.keyboard.press('Enter');
    await waitScreen(page, '\npasted-9');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('resizing the window resizes the terminal', async () => {
    const page = await openConsole();
    for (const viewport of [{ width: 900, height: 600 }, { width: 640, height: 360 }, { width: 1200, height: 700 }]) {
      const before = await termSize(page);
      await page.setViewportSize(viewport);
      const { cols, rows } = await until('the terminal to fit the window', async () => {
        const now = await termSize(page);
        return (viewport.width === 900 || now.cols !== before.cols) ? now : null;
      });
      await server.waitLog(`Resizing pty to ${cols} x ${rows}\n`);
      const marker = `size-${cols}-${rows}`;
      await run(page, `echo ${marker} $(stty size)`);
      await waitScreen(page, `\n${marker} ${rows} ${cols}`);
    }
    await page.close();
  });

  test('multi-byte output across many message boundaries, and bytes that are not UTF-8', async () => {
    // About 60 bytes a line, mostly 2- to 4-byte characters and combining marks: the 1024-byte
    // reads of the terminal cut through characters again and again.
    const lines = [];
    for (let i = 0; i < 400; i++) {
      lines.push(`${String(i).padStart(3, '0')} 漢字かなカナ한글 😀🎉 e\u0301a\u0300o\u0302 Ω≈ç ${'日本語'}`);
    }
    const broken = [
      Buffer.from('bad:\xff\xfe:end\n', 'latin1'),
      Buffer.concat([Buffer.from('cut:'), Buffer.from([0xe6, 0x97]), Buffer.from(':end\n')]),
      Buffer.concat([Buffer.from('lone:'), Buffer.from([0x80]), Buffer.from('ok:end\n')]),
    ];
    const file = path.join(work, 'text.txt');
    fs.writeFileSync(file, Buffer.concat([
      Buffer.from(lines.slice(0, 200).join('\n') + '\n'),
      ...broken,
      Buffer.from(lines.slice(200).join('\n') + '\nall-done\n'),
    ]));
    assert.ok(fs.statSync(file).size > 20 * 1024);

    const page = await openConsole();
    await run(page, `cat ${file}`);
    const screen = await waitScreen(page, '\nall-done', 15000);
    for (const line of lines) assert.ok(screen.includes(line), `line missing or damaged: ${line}`);
    const text = screen.join('\n');
    assert.match(text, /\nbad:\uFFFD+:end\n/);
    assert.match(text, /\ncut:\uFFFD+:end\n/);
    assert.match(text, /\nlone:\uFFFDok:end\n/);
    assert.equal(await status(page), 'connected');
    await run(page, 'echo still-$((1+1))');
    await waitScreen(page, '\nstill-2');
    await page.close();
  });

  test('when the command exits the page offers to reconnect, and reconnecting starts a new session', async () => {
    const page = await openConsole();
    await run(page, 'echo first-pid=$$; exit');
    await page.waitForSelector('#status[data-state="disconnected"]');
    assert.ok(await page.isVisible('#reconnect'));
    const first = (await screenLines(page)).join('\n').match(/\nfirst-pid=(\d+)/)[1];

    await page.click('#reconnect');
    await page.waitForSelector('#status[data-state="connected"]');
    assert.ok(!(await page.isVisible('#reconnect')));
    await page.click('#screen');
    await run(page, 'echo second-pid=$$');
    const second = (await waitScreen(page, '\nsecond-pid=')).join('\n').match(/\nsecond-pid=(\d+)/)[1];
    assert.notEqual(second, first);
    await page.close();
  });

  test('closing the tab hangs up the terminal of its command', async () => {
    const page = await openConsole();
    const flag = path.join(work, 'hung-up');
    // A foreground job that records the hang-up, under the shell that leads the session.
    await run(page, `echo shell-pid=$$; sh -c 'trap "echo hup > ${flag}; exit" HUP; echo waiting; while :; do sleep 1; done'`);
    const pid = Number((await waitScreen(page, '\nwaiting')).join('\n').match(/\nshell-pid=(\d+)/)[1]);
    assert.ok(fs.existsSync(`/proc/${pid}`));

    await page.close();
    await until('the job to be hung up', () => fs.existsSync(flag) && fs.readFileSync(flag, 'utf8') === 'hup\n');
    // The shell is gone, or left as a finished child that nobody has collected yet.
    await until('the shell to end', () => {
      try {
        return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
      } catch {
        return true;
      }
    });
    await server.waitLog('Error reading from websocket: websocket: close 100');
  });

  test('opened from disk without a query the page looks for localhost:8080', async () => {
    const page = await context.newPage();
    // Whatever listens on 8080 here is none of this test's business: the socket goes nowhere.
    await page.routeWebSocket(/.*/, (ws) => ws.close());
    await page.goto(pageFile);
    assert.equal(await page.evaluate(() => window.wsconsole.url), 'ws://localhost:8080/ws');
    await page.close();
  });
});
