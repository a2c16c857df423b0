// Whether the console's server answers at all, asked with an HTTP request rather than a
// WebSocket. Chromium counts the WebSockets that fail to open and, with many more failed
// than opened, holds every new one back for one to five seconds before it even connects
// (its per-process WebSocket throttler). A page that tried a socket every half second while
// the network was away would then come back seconds late. HTTP requests are not counted: the
// page asks with them while the network is away, and opens a socket once one is answered.
// `url` is the connection's (ws: or wss:); any answer counts (the server answers a plain GET
// with 400), no answer within `ms` or a failed connection does not. Resolves to true or false.
export function probe(url, ms) {
  const http = url.replace(/^ws/, 'http');
  return fetch(http, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: AbortSignal.timeout(ms) })
    .then(() => true, () => false);
}
