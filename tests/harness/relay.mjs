// A link with a long round trip, in user space: a TCP relay on 127.0.0.1 that holds every
// chunk it reads for `delayMs` before passing it on, in each direction, in order. What it
// holds is bounded: past `limit` bytes on their way in one direction it stops reading that
// side, as a link's full queue would, and so does a receiver that stops reading.
import net from 'node:net';

function delayedPipe(from, to, delayMs, limit) {
  const queue = [];
  let held = 0;
  let timer = null;
  let ended = false;
  const release = () => {
    timer = null;
    const now = Date.now();
    while (queue.length && queue[0].due <= now) {
      const { chunk } = queue.shift();
      held -= chunk.length;
      if (!to.write(chunk)) from.pause();
    }
    if (queue.length) timer = setTimeout(release, queue[0].due - now);
    else if (ended) to.end();
    if (held < limit && to.writableLength === 0) from.resume();
  };
  from.on('data', (chunk) => {
    queue.push({ chunk, due: Date.now() + delayMs });
    held += chunk.length;
    if (held >= limit) from.pause();
    if (!timer) timer = setTimeout(release, delayMs);
  });
  to.on('drain', () => { if (held < limit) from.resume(); });
  from.on('end', () => {
    ended = true;
    if (!queue.length && !timer) to.end();
  });
}

// Resolves to { port, url, close() } once the relay listens; connections go on to
// 127.0.0.1:`targetPort`.
export async function startRelay(targetPort, { delayMs = 25, limit = 8 * 1024 * 1024 } = {}) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.setNoDelay(true);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => { client.destroy(); upstream.destroy(); });
    }
    delayedPipe(client, upstream, delayMs, limit);
    delayedPipe(upstream, client, delayMs, limit);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}
