// The web page in headless Chromium against a real wsconsole running bash: the protocol it
// speaks (and with a server that predates it), how a session ended, typing and pasting,
// window resizes reaching the terminal, multi-byte and broken output, reconnecting, the
// hang-up when the tab closes, the plain WebSocket where WebSocketStream is missing, the
// wsconsole.v2 socket in a worker when asked and in the page where workers are missing, the WebGL
// renderer and its fallback, and what people expect of a terminal: the title, links, wide
// characters, the font size, and copying and pasting with the keyboard and the mouse.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  openConsole as open, pageFile, run, screenLines, status, waitScreen, wsQuery,
} from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { sleep, until } from '../harness/wsconsole.mjs';

const fx = consoleFixture('browser', { permissions: ['clipboard-read', 'clipboard-write'] });

// A page connected to `server`; `query` picks how the page is told where the server is.
const openConsole = (query = wsQuery(fx.server.url)) => open(fx.context, query);

// Where the terminal draws the cell at `col` of buffer line `line`, in page coordinates.
async function cellPoint(page, col, line) {
  return page.evaluate(([col, line]) => {
    const term = window.wsconsole.term;
    const box = document.querySelector('.xterm-screen').getBoundingClientRect();
    const w = box.width / term.cols;
    const h = box.height / term.rows;
    return { x: box.left + (col + 0.5) * w, y: box.top + (line - term.buffer.active.viewportY + 0.5) * h };
  }, [col, line]);
}

// The buffer line that reads exactly `text`, the last one when several do.
const lineOf = (page, text) => page.evaluate((text) => {
  const buf = window.wsconsole.term.buffer.active;
  for (let i = buf.length - 1; i >= 0; i--) if (buf.getLine(i).translateToString(true) === text) return i;
  return -1;
}, text);

// Pastes `text` as the browser does: xterm.js sends it on as one piece of input.
const paste = (page, text) => page.evaluate((text) => {
  const data = new DataTransfer();
  data.setData('text/plain', text);
  document.querySelector('.xterm-helper-textarea')
    .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
}, text);

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());
const fontSize = (page) => page.evaluate(() => window.wsconsole.term.options.fontSize);

const termSize = (page) => page.evaluate(() => ({ cols: window.wsconsole.term.cols, rows: window.wsconsole.term.rows }));

describe('web console', () => {
  test('a typed command and a pasted one run and show on the rendered screen', async () => {
    const page = await openConsole(`?host=127.0.0.1&port=${fx.server.port}`);
    await run(page, 'echo typed-$((40+2))');
    await waitScreen(page, '\ntyped-42');
    // What xterm drew into the page, not only its buffer: the renderer draws on a later frame.
    await until('the output drawn in the page', async () =>
      /typed-42/.test(await page.$eval('.xterm-rows', (e) => e.textContent)));

    await paste(page, 'echo pasted-$((3*3))');
    await page.keyboard.press('Enter');
    await waitScreen(page, '\npasted-9');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the page speaks wsconsole.v2, where input that looks like a resize is input; ?protocol=1 the plain protocol', async () => {
    const resizes = () => fx.server.lines().filter((l) => l === 'Resizing pty to 80 x 24').length;
    for (const [query, protocol, shown] of [['', 'wsconsole.v2', '[_zekresize80,24]'], ['&protocol=1', 'plain', '[]']]) {
      const page = await openConsole(wsQuery(fx.server.url, query));
      assert.equal(await page.evaluate(() => window.wsconsole.protocol), protocol);
      const sent = [];
      await page.exposeFunction('sentMessage', (m) => sent.push(m));
      await page.evaluate(() => window.wsconsole.onSend((m) => window.sentMessage(typeof m === 'string' ? m : '')));
      const before = resizes();
      await page.keyboard.type('echo "[');
      // A paste as it reaches the page from a terminal that has no bracketed paste mode: one
      // piece of input, sent on as it is.
      await page.evaluate(() => window.wsconsole.term.input('_zekresize80,24'));
      await page.keyboard.type(']"');
      await page.keyboard.press('Enter');
      await waitScreen(page, `\n${shown}\n$ `);
      // Under the plain protocol the paste was a resize message, swallowed by the server.
      assert.equal(resizes(), before + (protocol === 'plain' ? 1 : 0));
      // The plain protocol has no echo hints: nothing is asked for and nothing predicted; what
      // the user sees is the terminal's screen.
      const { predict, seen, screen } = await page.evaluate(() => ({
        predict: window.wsconsole.predict, seen: window.wsconsole.seen(), screen: window.wsconsole.screen(),
      }));
      if (protocol === 'plain') {
        assert.equal(predict.hints, false);
        assert.equal(predict.stats.keys, 0);
        assert.ok(!sent.includes('het'), JSON.stringify(sent));
      }
      assert.deepEqual(seen, { rows: screen.rows, cursor: screen.cursor });
      await page.close();
    }
  });

  test('a server from before wsconsole.v2, which selects no protocol, gets the plain protocol', async () => {
    // Browsers fail the handshake in which the server did not select the offered protocol;
    // the page connects once more offering nothing.
    const { WebSocketServer } = await import('ws');
    const old = new WebSocketServer({ host: '127.0.0.1', port: 0, handleProtocols: () => false });
    const offers = [];
    old.on('connection', (ws, req) => {
      offers.push(req.headers['sec-websocket-protocol'] ?? '');
      ws.send('plain-hello$ ');
    });
    await new Promise((resolve) => old.once('listening', resolve));
    try {
      const page = await openConsole(wsQuery(`ws://127.0.0.1:${old.address().port}/ws`));
      assert.equal(await page.evaluate(() => window.wsconsole.protocol), 'plain');
      await waitScreen(page, 'plain-hello');
      assert.deepEqual(offers, ['wsconsole.v2', '']);
      await page.close();
    } finally {
      for (const ws of old.clients) ws.terminate();
      await new Promise((resolve) => old.close(resolve));
    }
  });

  test('under wsconsole.v2 the page shows how the command ended, beside the reconnect button', async () => {
    for (const [command, end] of [['exit 3', 'exited with status 3'], ['kill -KILL $$', 'ended by signal 9 (SIGKILL)']]) {
      const page = await openConsole();
      await run(page, command);
      await page.waitForSelector('#status[data-state="disconnected"]');
      await waitScreen(page, `\n[${end}]\n[session ended; press Reconnect for a new one]`);
      assert.equal(await page.$eval('#status', (e) => e.textContent), `disconnected: ${end}`);
      assert.ok(await page.isVisible('#reconnect'));
      await page.close();
    }
    // The plain protocol does not say.
    const page = await openConsole(wsQuery(fx.server.url, '&protocol=1'));
    await run(page, 'exit 3');
    await page.waitForSelector('#status[data-state="disconnected"]');
    const lines = await waitScreen(page, '\n[session ended; press Reconnect for a new one]');
    assert.ok(!lines.some((l) => l.includes('exited with status')), lines.join('\n'));
    assert.equal(await page.$eval('#status', (e) => e.textContent), 'disconnected: the connection ended');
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
      await fx.server.waitLog(`Resizing pty to ${cols} x ${rows}\n`);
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
    const file = path.join(fx.work, 'text.txt');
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
    const flag = path.join(fx.work, 'hung-up');
    // A foreground job that records the hang-up, under the shell that leads the session.
    await run(page, `echo shell-pid=$$; sh -c 'trap "echo hup > ${flag}; exit" HUP; echo waiting; while :; do sleep 1; done'`);
    const pid = Number((await waitScreen(page, '\nwaiting')).join('\n').match(/\nshell-pid=(\d+)/)[1]);
    assert.ok(fs.existsSync(`/proc/${pid}`));

    // A page that is unloaded cannot tell a closed tab from a reload: its session waits on the
    // server as long as a reload takes (10 s), for the next page of the tab, and then ends.
    const closed = Date.now();
    await page.close();
    await sleep(1000);
    assert.ok(!fs.existsSync(flag), 'hung up at once');
    await until('the job to be hung up', () => fs.existsSync(flag) && fs.readFileSync(flag, 'utf8') === 'hup\n', 20000);
    console.log(`FIGURE closed tab: its command hung up ${Date.now() - closed} ms after the page was closed`);
    // The shell is gone, or left as a finished child that nobody has collected yet.
    await until('the shell to end', () => {
      try {
        return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
      } catch {
        return true;
      }
    });
    await fx.server.waitLog('Error reading from websocket: websocket: close 100');
  });

  test('opened from disk without a query the page looks for localhost:8080', async () => {
    const page = await fx.context.newPage();
    // Whatever listens on 8080 here is none of this test's business: the socket goes nowhere.
    await page.routeWebSocket(/.*/, (ws) => ws.close());
    await page.goto(pageFile);
    assert.equal(await page.evaluate(() => window.wsconsole.url), 'ws://localhost:8080/ws');
    await page.close();
  });
  // Where the page's socket lives: `transport` is what the plain protocol would use
  // (WebSocketStream, or the plain WebSocket where the browser has none); a wsconsole.v2
  // socket is the page's own, or with ?transport=worker a worker's, so the page's main thread
  // makes none, unless the browser has no workers. Each page runs a command.
  test('without WebSocketStream the page falls back to the plain WebSocket; ?transport=worker puts the socket in a worker', async () => {
    const withoutStreams = () => { delete window.WebSocketStream; };
    const withoutWorkers = () => { delete window.Worker; };
    for (const [query, script, transport, pageSockets] of [
      ['', null, 'stream', 1],
      ['', withoutStreams, 'websocket', 1],
      ['&transport=worker', null, 'stream', 0],
      ['&transport=worker', withoutWorkers, 'stream', 1],
    ]) {
      const page = await fx.context.newPage();
      await page.addInitScript(() => {
        const Real = window.WebSocket;
        window.pageSockets = 0;
        window.WebSocket = class extends Real {
          constructor(...args) {
            super(...args);
            window.pageSockets += 1;
          }
        };
      });
      if (script) await page.addInitScript(script);
      await page.goto(pageFile + wsQuery(fx.server.url, query));
      await page.waitForSelector('#status[data-state="connected"]');
      const row = `query "${query}"${script ? ` ${script}` : ''}`;
      assert.equal(await page.evaluate(() => window.wsconsole.protocol), 'wsconsole.v2', row);
      assert.equal(await page.evaluate(() => window.wsconsole.transport), transport, row);
      assert.equal(await page.evaluate(() => window.pageSockets), pageSockets, row);
      await page.click('#screen');
      await run(page, 'echo socket-$((6*7))');
      await waitScreen(page, '\nsocket-42');
      await page.close();
    }
  });

  test('?renderer=webgl draws with WebGL where the browser has it, and with the DOM where it has not', async () => {
    const gl = await openConsole(wsQuery(fx.server.url, '&renderer=webgl'));
    assert.equal(await gl.evaluate(() => window.wsconsole.renderer), 'webgl (asked for)');
    assert.ok(await gl.$('.xterm-screen canvas'));
    await run(gl, 'echo gl-$((6*7))');
    await waitScreen(gl, '\ngl-42');
    await gl.close();

    const page = await fx.context.newPage();
    await page.addInitScript(() => {
      const getContext = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === 'webgl2' ? null : getContext.call(this, kind, ...rest);
      };
    });
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    await page.goto(pageFile + wsQuery(fx.server.url, '&renderer=webgl'));
    await page.waitForSelector('#status[data-state="connected"]');
    assert.equal(await page.evaluate(() => window.wsconsole.renderer), 'dom (WebGL failed to start)');
    await page.click('#screen');
    await run(page, 'echo dom-$((6*7))');
    await waitScreen(page, '\ndom-42');
    assert.match(await page.$eval('.xterm-rows', (e) => e.textContent), /dom-42/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the window title follows the title the terminal is given', async () => {
    const page = await openConsole();
    await run(page, `printf '\\033]0;%s\\007' "build $((40+2))"`);
    await until('the title', async () => (await page.title()) === 'build 42');
    await run(page, `printf '\\033]2;%s\\007' second`);
    await until('the second title', async () => (await page.title()) === 'second');
    await page.close();
  });

  test('a URL printed in the terminal opens when clicked', async () => {
    const site = http.createServer((req, res) => res.end(`reached ${req.url}`));
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    const link = `http://127.0.0.1:${site.address().port}/from-terminal?n=1`;
    try {
      const page = await openConsole();
      await run(page, `echo "see ${link.replace('n=1', 'n=$((0+1))')} here"`);
      const text = `see ${link} here`;
      await waitScreen(page, `\n${text}`);
      const at = await cellPoint(page, text.indexOf(link) + 5, await lineOf(page, text));
      await page.mouse.move(at.x, at.y - 3);
      await page.mouse.move(at.x, at.y);
      const [opened] = await Promise.all([fx.context.waitForEvent('page'), page.mouse.click(at.x, at.y)]);
      await opened.waitForURL(link);
      assert.equal(await opened.textContent('body'), 'reached /from-terminal?n=1');
      await opened.close();
      await page.close();
    } finally {
      site.close();
    }
  });

  test('emoji and CJK characters take two cells, as in current terminals', async () => {
    const page = await openConsole();
    // Grinning face, watch, and a CJK ideograph: the first two were one cell wide before
    // Unicode 9 gave emoji two.
    await run(page, `printf '[\\360\\237\\230\\200\\342\\214\\232\\346\\274\\242]\\n'`);
    await waitScreen(page, '\n[😀⌚漢]');
    const cells = await page.evaluate(() => {
      const buf = window.wsconsole.term.buffer.active;
      for (let i = buf.length - 1; i >= 0; i--) {
        const line = buf.getLine(i);
        if (!line.translateToString(true).startsWith('[😀')) continue;
        const out = [];
        for (let c = 0; c < 8; c++) out.push(`${line.getCell(c).getChars()}${line.getCell(c).getWidth()}`);
        return out;
      }
      return null;
    });
    assert.deepEqual(cells, ['[1', '😀2', '0', '⌚2', '0', '漢2', '0', ']1']);
    await page.close();
  });

  test('Ctrl + and Ctrl - change the font size, kept for the next visit', async () => {
    const page = await openConsole();
    assert.equal(await fontSize(page), 15);
    const before = await termSize(page);
    await page.keyboard.press('Control+=');
    await page.keyboard.press('Control++');
    assert.equal(await fontSize(page), 17);
    // Larger letters, fewer cells, and the command hears of it.
    const { cols, rows } = await termSize(page);
    assert.ok(cols < before.cols && rows <= before.rows, `${cols}x${rows} after ${before.cols}x${before.rows}`);
    await fx.server.waitLog(`Resizing pty to ${cols} x ${rows}\n`);
    await run(page, 'echo size-$(stty size | tr " " x)');
    await waitScreen(page, `\nsize-${rows}x${cols}`);
    await page.close();

    const next = await openConsole();
    assert.equal(await fontSize(next), 17);
    await next.keyboard.press('Control+-');
    assert.equal(await fontSize(next), 16);
    await next.keyboard.press('Control+0');
    assert.equal(await fontSize(next), 15);
    await next.close();
    const last = await openConsole();
    assert.equal(await fontSize(last), 15);
    await last.close();
  });

  test('copy and paste with the keyboard', async () => {
    const page = await openConsole();
    await run(page, 'echo copy-$((5*5))');
    await waitScreen(page, '\ncopy-25');
    await page.evaluate((line) => window.wsconsole.term.select(0, line, 7), await lineOf(page, 'copy-25'));
    await page.keyboard.press('Control+Shift+C');
    await until('the copy', async () => (await clipboard(page)) === 'copy-25');
    // Ctrl-C without Shift still interrupts.
    await page.keyboard.type('sleep 30');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Control+C');
    await page.keyboard.type('echo a:');
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.type(' b:');
    await page.keyboard.press('Shift+Insert');
    await page.keyboard.press('Enter');
    await waitScreen(page, '\na:copy-25 b:copy-25\n$ ');
    await page.close();
  });

  test('copy and paste with the mouse', async () => {
    const page = await openConsole();
    await run(page, 'echo mouse-$((3+4))');
    await waitScreen(page, '\nmouse-7');
    const line = await lineOf(page, 'mouse-7');
    const from = await cellPoint(page, 0, line);
    const to = await cellPoint(page, 7, line);
    await page.mouse.move(from.x - 3, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await until('the copy', async () => (await clipboard(page)) === 'mouse-7');
    await page.keyboard.type('echo m:');
    await page.mouse.click(to.x, to.y, { button: 'middle' });
    await waitScreen(page, '$ echo m:mouse-7');
    await page.keyboard.press('Enter');
    await waitScreen(page, '\nm:mouse-7\n$ ');
    await page.close();
  });
});
