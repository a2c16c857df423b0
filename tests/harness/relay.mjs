// A link with a long round trip, in user space: a TCP relay on 127.0.0.1 that holds every
// chunk it reads for `delayMs` before passing it on, in each direction, in order. What it
// holds is bounded: past `limit` bytes on their way in one direction it stops reading that
// side, as a link's full queue would, and so does a receiver that stops reading.
// The test can break the link as a network does: cut() resets every connection through it at
// once (no close frame, no orderly end, what was on its way is lost), refuse() turns new
// connections away and stall() leaves them unanswered until restore().
import net from 'node:net';

function delayedPipe(from, to, delayMs, limit) {
  const queue = [];
  let held = 0;
  let timer = null;
  let ended = false;
  const release = () => {
    timer = null;
    const now = Date.now();
    if (to.destroyed) return;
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
  let refusing = false;
  let stalling = false;
  const requests = [];
  const server = net.createServer((client) => {
    if (refusing) {
      requests.push(null);
      client.resetAndDestroy();
      return;
    }
    if (stalling) {
      // Accepted and never answered, as behind a network that drops what it is sent.
      requests.push(null);
      sockets.add(client);
      client.on('close', () => sockets.delete(client));
      client.on('error', () => {});
      return;
    }
    client.once('data', (chunk) => requests.push(chunk.toString('latin1').split('\r\n')[0]));
    const upstream = net.connect(relay.targetPort, '127.0.0.1');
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
  const relay = {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    // Where new connections go; a test may point it elsewhere.
    targetPort,
    // The request line of every connection so far (null for one refused).
    requests,
    // Resets every open connection, both sides, with what is on its way.
    cut: () => {
      for (const s of sockets) s.resetAndDestroy();
      sockets.clear();
    },
    // New connections are reset as soon as they are accepted, until restore().
    refuse: () => { refusing = true; },
    // New connections are accepted and left unanswered, until restore().
    stall: () => { stalling = true; },
    restore: () => { refusing = false; stalling = false; },
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
  return relay;
}
