// Interop with Node's `ws` client library, with and without permessage-deflate: input,
// resize, ping, output that is not UTF-8, and the two usual ways a client closes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connect } from '../harness/client.mjs';
import { need, Server, until } from '../harness/wsconsole.mjs';

const { WebSocket } = await need('ws');

const fixedExtension = 'permessage-deflate; server_no_context_takeover; client_no_context_takeover';

const countLines = (server, prefix) => server.lines().filter((l) => l.startsWith(prefix)).length;

for (const deflate of [false, true]) {
  describe(`ws client, permessage-deflate ${deflate ? 'offered' : 'not offered'}`, () => {
    let server;
    before(async () => { server = await Server.start('sh', { env: { PS1: '$ ' } }); });
    after(async () => { await server.stop(); });

    test('input, resize, ping and output that is not UTF-8; close 1000 is not logged', async () => {
      const c = await connect(WebSocket, server.url, deflate);
      assert.equal(c.extensionHeader, deflate ? fixedExtension : undefined);
      assert.equal(c.ws.extensions, deflate ? 'permessage-deflate' : '');

      c.ws.send('_zekresize100,30');
      c.ws.send('echo "size:$(stty size):"\n');
      await c.waitText('size:30 100:');
      await server.waitLog('Resizing pty to 100 x 30\n');

      c.ws.ping('ping-payload');
      await until('the pong', () => c.pongs.length > 0);
      assert.deepEqual(c.pongs, ['ping-payload']);

      // Random bytes straddle every read boundary; the client library fails the connection
      // on a text message that is not UTF-8, so still being here afterwards is the check.
      c.ws.send('head -c 60000 /dev/urandom; echo; echo end-$((2+3))\n');
      await c.waitText('end-5', 15000);
      assert.equal(c.closed, null);
      assert.ok(c.messages.every((m) => !m.isBinary), 'every output message is text');

      const pumpEndsBefore = countLines(server, 'Error reading from pty:');
      c.ws.close(1000);
      assert.deepEqual(await c.closedPromise, { code: 1000, reason: '' });
      // The output pump logs last, once the session has closed the terminal.
      await until('the session to end', () => countLines(server, 'Error reading from pty:') > pumpEndsBefore);
      assert.equal(countLines(server, 'Error reading from websocket:'), 0, server.stdout);
    });

    test('close 1001 is answered with 1001 and logged', async () => {
      const c = await connect(WebSocket, server.url, deflate);
      c.ws.send('echo ready\n');
      await c.waitText('ready\r\n');
      c.ws.close(1001);
      assert.deepEqual(await c.closedPromise, { code: 1001, reason: '' });
      await server.waitLog('Error reading from websocket:');
      assert.ok(server.lines().includes('Error reading from websocket: websocket: close 1001 (going away)'),
        server.stdout);
    });

    test('close 1001 with a reason: the reply carries no reason, the log shows it', async () => {
      const c = await connect(WebSocket, server.url, deflate);
      c.ws.close(1001, 'bye');
      assert.deepEqual(await c.closedPromise, { code: 1001, reason: '' });
      await server.waitLog('(going away): bye');
      assert.ok(server.lines().includes('Error reading from websocket: websocket: close 1001 (going away): bye'),
        server.stdout);
    });
  });
}
