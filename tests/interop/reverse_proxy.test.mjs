// Sessions through nginx on loopback, balancing two wsconsole processes: the upgrade,
// input, resize, ping, compression and both ways of closing survive the proxy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { connect } from '../harness/client.mjs';
import { needNginx, startProxy } from '../harness/nginx.mjs';
import { need, Server, tempDir, until } from '../harness/wsconsole.mjs';

needNginx();
const { WebSocket } = await need('ws');

let dir;
let backends = [];
let nginx;
let proxyPort;

before(async () => {
  dir = tempDir('wsc-proxy-');
  backends = await Promise.all(['a', 'b'].map((name) =>
    Server.start('sh', { env: { PS1: '$ ', BACKEND: name } })));
  nginx = await startProxy(dir, backends.map((b) => b.port));
  proxyPort = nginx.port;
});

after(async () => {
  await nginx?.stop();
  await Promise.all(backends.map((b) => b.stop()));
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

describe('behind nginx', () => {
  test('sessions work end to end and are spread over both servers', async () => {
    const seen = [];
    for (let i = 0; i < 4; i++) {
      const deflate = i % 2 === 1;
      const c = await connect(WebSocket, `ws://127.0.0.1:${proxyPort}/ws`, deflate);
      assert.equal(c.ws.extensions, deflate ? 'permessage-deflate' : '');
      c.ws.send(`_zekresize${70 + i},${20 + i}`);
      c.ws.send('echo backend=$BACKEND size=$(stty size | tr " " x)\n');
      const [, backend, size] = await c.waitMatch(/backend=([ab]) size=(\w+)/);
      assert.equal(size, `${20 + i}x${70 + i}`);
      seen.push(backend);
      c.ws.ping(`through-${i}`);
      await until('the pong', () => c.pongs.length > 0);
      assert.deepEqual(c.pongs, [`through-${i}`]);
      c.ws.close(1000);
      assert.equal((await c.closedPromise).code, 1000);
    }
    assert.deepEqual([...new Set(seen)].sort(), ['a', 'b'], `backends reached: ${seen}`);
  });

  test('a client going away ends its session on the server behind the proxy', async () => {
    const c = await connect(WebSocket, `ws://127.0.0.1:${proxyPort}/ws`, true);
    c.ws.send('echo at=$BACKEND\n');
    const [, name] = await c.waitMatch(/at=([ab])/);
    const backend = backends[name === 'a' ? 0 : 1];
    const ended = backend.lines().filter((l) => l.startsWith('Error reading from pty:')).length;
    c.ws.close(1001);
    assert.equal((await c.closedPromise).code, 1001);
    await backend.waitLog('Error reading from websocket: websocket: close 1001 (going away)\n');
    await until('the terminal to be closed', () =>
      backend.lines().filter((l) => l.startsWith('Error reading from pty:')).length > ended);
  });
});
