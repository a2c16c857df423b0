// A stand-in for the server's output side, for measuring the page without a terminal behind
// it: a `ws` server on 127.0.0.1 that selects wsconsole.v2, and on a connection to /text or
// /binary sends the given bytes as output messages of that kind ("o" and up to 64 KiB of
// payload), keeping no more than the client's window unacknowledged, then the end message
// and a close. Any other path stays silent, for a page that needs a session to sit idle.
import { need } from './wsconsole.mjs';

const { WebSocketServer } = await need('ws');

const maxPayload = 64 * 1024;

// Resolves to { url(path), close() } once the server listens.
export async function startFeed(bytes) {
  const messages = { binary: [], text: [] };
  for (let at = 0; at < bytes.length; at += maxPayload) {
    const chunk = Buffer.concat([Buffer.from('o'), bytes.subarray(at, at + maxPayload)]);
    messages.binary.push({ data: chunk, payload: chunk.length - 1 });
    // The payload is ASCII: a string of it is as many characters as bytes.
    messages.text.push({ data: chunk.toString('latin1'), payload: chunk.length - 1 });
  }
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    handleProtocols: (offered) => (offered.has('wsconsole.v2') ? 'wsconsole.v2' : false),
  });
  await new Promise((resolve) => wss.once('listening', resolve));
  wss.on('connection', (ws, req) => {
    const kind = req.url.slice(1);
    if (!(kind in messages)) return;
    let window = 256 * 1024;
    let sent = 0;
    let acked = 0;
    let next = 0;
    const pump = () => {
      while (next < messages[kind].length && sent - acked < window) {
        const m = messages[kind][next++];
        ws.send(m.data, { binary: kind === 'binary' });
        sent += m.payload;
      }
      if (next === messages[kind].length && acked === sent) {
        next++;
        ws.send(Buffer.from('xexit 0'));
        ws.close(1000);
      }
    };
    ws.on('message', (data) => {
      const text = data.toString();
      if (text[0] === 'a') acked = Math.max(acked, Number(text.slice(1)));
      else if (text[0] === 'w') window = Number(text.slice(1));
      pump();
    });
    pump();
  });
  const { port } = wss.address();
  return {
    url: (path) => `ws://127.0.0.1:${port}/${path}`,
    close: () => new Promise((resolve) => {
      for (const ws of wss.clients) ws.terminate();
      wss.close(resolve);
    }),
  };
}
