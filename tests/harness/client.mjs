// A connected client of the `ws` library that keeps everything the server sent.
import { until } from './wsconsole.mjs';

// `options` go to the WebSocket constructor as they are (TLS trust, headers).
export async function connect(WebSocket, url, deflate, options = {}) {
  const ws = new WebSocket(url, { perMessageDeflate: deflate, ...options });
  const c = { ws, text: '', messages: [], pongs: [], closed: null, extensionHeader: undefined };
  ws.on('upgrade', (res) => { c.extensionHeader = res.headers['sec-websocket-extensions']; });
  ws.on('message', (data, isBinary) => {
    c.messages.push({ data, isBinary });
    c.text += data.toString('utf8');
  });
  ws.on('pong', (data) => c.pongs.push(data.toString()));
  c.closedPromise = new Promise((resolve) => ws.on('close', (code, reason) => {
    c.closed = { code, reason: reason.toString() };
    resolve(c.closed);
  }));
  ws.on('error', (err) => { c.error = err; });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const seen = () => JSON.stringify(c.text.slice(-300));
  c.waitText = (s, ms) => until(`output ${JSON.stringify(s)}; got ${seen()}`, () => c.text.includes(s), ms);
  // Output matching `re` (write it so that the echo of the typed line does not match).
  c.waitMatch = (re, ms) => until(`output ${re}; got ${seen()}`, () => c.text.match(re), ms);
  return c;
}
