// The page's settings, from its address (the query string), and the URLs of its connections.
import { v2Token } from './codecs.js';

export const defaultKeepaliveSeconds = 30;
// A session whose connection drops waits on the server for its grace period, 60 s unless the
// page asks for another, at most 600.
export const defaultGraceSeconds = 60;
export const maxGraceSeconds = 600;
// How xterm.js draws unless ?renderer= says otherwise: 'auto' lets renderer.js choose by the
// browser's GL.
export const defaultRenderer = 'auto';

// What the browser offers that the settings depend on.
export const browserFeatures = () => ({
  streams: typeof WebSocketStream === 'function',
  workers: typeof Worker === 'function',
});

// Where the console lives: ?ws=ws://HOST:PORT/ws wins; else ?host= and ?port= (either may be
// left out); else the page's own host, or localhost:8080 when the page was opened from disk.
// `location` is the page's (window.location) or anything with its protocol, hostname, port
// and search.
export function consoleUrl(location) {
  const params = new URLSearchParams(location.search);
  const explicit = params.get('ws');
  if (explicit) return explicit;
  const served = location.protocol === 'http:' || location.protocol === 'https:';
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const host = params.get('host') || (served ? location.hostname : 'localhost');
  const port = params.get('port') || (served ? location.port : '8080');
  const hostPart = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `${scheme}//${hostPart}${port ? ':' + port : ''}/ws`;
}

// ?keepalive=SECONDS: after that long without sending, the page sends a keepalive, which the
// server ignores, so proxies that cut quiet connections keep the session; 0 turns it off.
// ?transport=websocket uses the plain WebSocket even where WebSocketStream exists.
// ?transport=worker puts a wsconsole.v2 socket in a worker: heavy output goes faster, each
// keystroke's echo takes longer.
// ?protocol=1 offers no protocol, so the server speaks the plain one (for comparisons).
// ?renderer=dom or ?renderer=webgl forces how xterm.js draws.
// ?grace=SECONDS sets how long a dropped session waits to be resumed (0: not at all).
// ?keys=on or ?keys=off shows or hides the key bar, which touch devices show unless told.
// ?predict=auto|always|never: when typed keys are shown before their echo (predict.js).
export function pageSettings(location, features = browserFeatures()) {
  const params = new URLSearchParams(location.search);
  const keepalive = Number(params.get('keepalive') ?? defaultKeepaliveSeconds);
  const grace = Number(params.get('grace') ?? defaultGraceSeconds);
  const streams = features.streams && params.get('transport') !== 'websocket';
  const renderer = params.get('renderer');
  return {
    keepaliveMs: Number.isFinite(keepalive) && keepalive > 0 ? keepalive * 1000 : 0,
    transport: streams ? 'stream' : 'websocket',
    workers: features.workers && params.get('transport') === 'worker',
    protocols: params.get('protocol') === '1' ? [] : [v2Token],
    renderer: renderer === 'dom' || renderer === 'webgl' ? renderer : defaultRenderer,
    graceSeconds: Number.isInteger(grace) && grace >= 0 ? Math.min(grace, maxGraceSeconds) : defaultGraceSeconds,
    keys: params.get('keys') === 'on' || params.get('keys') === 'off' ? params.get('keys') : 'auto',
    predict: ['always', 'never'].includes(params.get('predict')) ? params.get('predict') : 'auto',
  };
}

// A session's routing key: random, new for every session and the same for its resumes, so
// that a load balancer hashing on it sends a resume to the server that holds the session.
// It is not the session's identity, which stays out of every URL.
export function routeKey(random = (bytes) => crypto.getRandomValues(bytes)) {
  return Array.from(random(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The URL of one connection of a session: the console's URL with the routing key, and
// `resume` when it takes up a session that exists.
export function sessionUrl(base, route, resume) {
  const url = new URL(base);
  url.searchParams.set('route', route);
  return url.href + (resume ? '&resume' : '');
}
