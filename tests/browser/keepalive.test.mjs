// An idle page behind a real nginx that cuts tunnels quiet for 2 s: with the page's keepalive
// the session outlives several of those timeouts and the terminal sees none of it; without
// it nginx cuts the connection, after which a wsconsole.v2 session resumes and a plain one
// is over.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openConsole, shellPid, status, waitScreen, wsQuery } from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { startProxy } from '../harness/nginx.mjs';
import { sleep, until } from '../harness/wsconsole.mjs';

const proxyTimeoutSeconds = 2;

let nginx;
const fx = consoleFixture('keepalive', {
  setup: async ({ work, server }) => {
    nginx = await startProxy(work, [server.port], { readTimeout: `${proxyTimeoutSeconds}s` });
    return () => nginx.stop();
  },
});

const cutSessions = () => fx.server.lines().filter((l) => l.startsWith('Error reading from websocket:')).length;

describe('an idle page behind a proxy', () => {
  for (const transport of ['stream', 'websocket']) {
    test(`keeps its session through several proxy timeouts (${transport})`, async () => {
      const page = await openConsole(fx.context, wsQuery(nginx.url, `&keepalive=0.5&transport=${transport}`));
      assert.equal(await page.evaluate(() => window.wsconsole.transport), transport);
      const pid = await shellPid(page);
      const cut = cutSessions();
      // Half a command line waits in the shell while the page is idle: whatever the
      // keepalive sent would end up in it.
      await page.keyboard.type('echo "idle:');
      await sleep(4 * proxyTimeoutSeconds * 1000);
      assert.equal(await status(page), 'connected');
      await page.keyboard.type('done"');
      await page.keyboard.press('Enter');
      await waitScreen(page, '\nidle:done\n$ ');
      assert.equal(await shellPid(page), pid);
      assert.equal(cutSessions(), cut);
      await page.close();
    });
  }

  test('without the keepalive the proxy cuts it: a wsconsole.v2 session resumes, a plain one ends', async () => {
    const v2 = await openConsole(fx.context, wsQuery(nginx.url, '&keepalive=0'));
    const pid = await shellPid(v2);
    const cut = cutSessions();
    await until('the proxy to cut the session', () => cutSessions() > cut, 4 * proxyTimeoutSeconds * 1000);
    await v2.waitForSelector('#status[data-state="connected"]');
    assert.equal(await shellPid(v2), pid);
    await v2.close();

    const plain = await openConsole(fx.context, wsQuery(nginx.url, '&keepalive=0&protocol=1'));
    const before = cutSessions();
    await plain.waitForSelector('#status[data-state="disconnected"]', { timeout: 4 * proxyTimeoutSeconds * 1000 });
    await until('the server to log the cut', () => cutSessions() === before + 1);
    await plain.close();
  });
});
