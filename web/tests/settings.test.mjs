// The page's settings from its address, and the URLs of its connections.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { consoleUrl, pageSettings, routeKey, sessionUrl } from '../src/settings.js';

const at = (href) => {
  const u = new URL(href);
  return { protocol: u.protocol, hostname: u.hostname, port: u.port, search: u.search };
};

describe('settings from the address', () => {
  test('where the console is', () => {
    for (const [page, want] of [
      ['file:///srv/web/index.html', 'ws://localhost:8080/ws'],
      ['file:///srv/web/index.html?port=9000', 'ws://localhost:9000/ws'],
      ['file:///srv/web/index.html?host=10.0.0.5', 'ws://10.0.0.5:8080/ws'],
      ['file:///srv/web/index.html?host=::1&port=9000', 'ws://[::1]:9000/ws'],
      ['file:///srv/web/index.html?host=[::1]&port=9000', 'ws://[::1]:9000/ws'],
      ['http://console.example.org/', 'ws://console.example.org/ws'],
      ['http://console.example.org:8081/', 'ws://console.example.org:8081/ws'],
      ['https://console.example.org/', 'wss://console.example.org/ws'],
      ['https://console.example.org/?port=444', 'wss://console.example.org:444/ws'],
      // ?ws= wins over everything else.
      ['https://a.example/?ws=ws%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fws&host=b&port=1', 'ws://[::1]:9000/ws'],
    ]) assert.equal(consoleUrl(at(page)), want, page);
  });

  test('keepalive, transport, protocol, renderer, grace, keys and prediction, with what the browser has', () => {
    const all = { streams: true, workers: true };
    const base = {
      keepaliveMs: 30000, transport: 'stream', workers: false, protocols: ['wsconsole.v2'], renderer: 'auto', graceSeconds: 60, keys: 'auto', predict: 'auto',
    };
    for (const [query, features, change] of [
      ['', all, {}],
      ['', { streams: false, workers: true }, { transport: 'websocket' }],
      ['?keepalive=5', all, { keepaliveMs: 5000 }],
      ['?keepalive=0.5', all, { keepaliveMs: 500 }],
      ['?keepalive=0', all, { keepaliveMs: 0 }],
      ['?keepalive=-3', all, { keepaliveMs: 0 }],
      ['?keepalive=soon', all, { keepaliveMs: 0 }],
      ['?transport=websocket', all, { transport: 'websocket' }],
      ['?transport=worker', all, { workers: true }],
      ['?transport=worker', { streams: true, workers: false }, {}],
      ['?protocol=1', all, { protocols: [] }],
      ['?protocol=2', all, {}],
      ['?renderer=webgl', all, { renderer: 'webgl' }],
      ['?renderer=dom', all, { renderer: 'dom' }],
      ['?renderer=canvas', all, {}],
      ['?grace=0', all, { graceSeconds: 0 }],
      ['?grace=120', all, { graceSeconds: 120 }],
      ['?grace=601', all, { graceSeconds: 600 }],
      ['?grace=1.5', all, { graceSeconds: 60 }],
      ['?grace=-1', all, { graceSeconds: 60 }],
      ['?keys=on', all, { keys: 'on' }],
      ['?keys=off', all, { keys: 'off' }],
      ['?keys=yes', all, {}],
      ['?predict=always', all, { predict: 'always' }],
      ['?predict=never', all, { predict: 'never' }],
      ['?predict=off', all, {}],
    ]) assert.deepEqual(pageSettings({ search: query }, features), { ...base, ...change }, `${query} ${JSON.stringify(features)}`);
  });

  test('a connection URL carries the routing key, and `resume` when it takes up a session', () => {
    const route = routeKey();
    assert.match(route, /^[0-9a-f]{16}$/);
    assert.notEqual(routeKey(), route);
    assert.equal(routeKey((b) => b.fill(0xa5)), 'a5a5a5a5a5a5a5a5');
    assert.equal(sessionUrl('ws://[::1]:9000/ws', 'ab12', false), 'ws://[::1]:9000/ws?route=ab12');
    assert.equal(sessionUrl('wss://h.example/ws', 'ab12', true), 'wss://h.example/ws?route=ab12&resume');
    // A URL with a query of its own keeps it.
    assert.equal(sessionUrl('ws://h:1/ws?user=x', 'ab12', true), 'ws://h:1/ws?user=x&route=ab12&resume');
  });
});
