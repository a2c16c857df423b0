// The deployment guide's nginx configuration, taken from docs/reverse-proxy.md with only its
// ports and file paths changed, in front of two wsconsole processes: TLS with a certificate
// made here, the login, the origin check, the page and /ws from one origin, balancing on the
// client's routing key (a cut session resumes on its own server, new ones spread), and the
// read timeout.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connect } from '../harness/client.mjs';
import { needNginx, startNginx } from '../harness/nginx.mjs';
import { startRelay } from '../harness/relay.mjs';
import { freePort, need, repoRoot, Server, sleep, tempDir, until } from '../harness/wsconsole.mjs';

needNginx();
const { WebSocket } = await need('ws');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const haveChromium = fs.existsSync(chromiumPath);

const user = 'alice';
const password = 'correct horse';

// The guide's configuration with this test's ports and files in place of the real ones. Each
// replaced text must be in the guide, so that the test follows it when it changes.
function guideConfig(replacements) {
  const guide = fs.readFileSync(path.join(repoRoot, 'docs/reverse-proxy.md'), 'utf8');
  let conf = guide.match(/^## nginx\n[\s\S]*?```nginx\n([\s\S]*?)```/m)[1];
  for (const [from, to] of replacements) {
    assert.ok(conf.includes(from), `the guide's nginx configuration has no ${JSON.stringify(from)}`);
    conf = conf.replaceAll(from, to);
  }
  return conf;
}

let dir;
let backends = [];
let proxies = [];
let port; // the guide's configuration as it is
let shortPort; // the same with a 2-second read timeout
let ca;

before(async () => {
  dir = tempDir('wsc-deploy-');
  // The guide's certificate recipe, for the name and address the test connects to.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=console.example.org',
    '-addext', 'subjectAltName=DNS:console.example.org,IP:127.0.0.1',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
  ca = fs.readFileSync(path.join(dir, 'cert.pem'));
  const hash = execFileSync('openssl', ['passwd', '-apr1', password], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(dir, 'htpasswd'), `${user}:${hash}\n`);

  backends = await Promise.all(['a', 'b'].map((name) =>
    Server.start('sh', { env: { PS1: '$ ', BACKEND: name } })));
  [port, shortPort] = [await freePort(), await freePort()];
  const conf = (p, extra = []) => guideConfig([
    ['listen 443 ssl;', `listen 127.0.0.1:${p} ssl;`],
    ['"https://console.example.org"', `"https://127.0.0.1:${p}"`],
    ['server 127.0.0.1:8080;', `server 127.0.0.1:${backends[0].port};`],
    ['server 127.0.0.1:8081;', `server 127.0.0.1:${backends[1].port};`],
    ['/etc/nginx/wsconsole/', `${dir}/`],
    ['root /usr/share/wsconsole/web;', `root ${path.join(repoRoot, 'web')};`],
    ...extra,
  ]);
  proxies = [
    await startNginx(path.join(dir, 'main'), port, conf(port)),
    await startNginx(path.join(dir, 'short'), shortPort, conf(shortPort, [
      ['proxy_read_timeout 1d;', 'proxy_read_timeout 2s;'],
      ['proxy_send_timeout 1d;', 'proxy_send_timeout 2s;'],
    ])),
  ];
});

after(async () => {
  await Promise.all(proxies.map((p) => p.stop()));
  await Promise.all(backends.map((b) => b.stop()));
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const url = (p = port, login = `${user}:${encodeURIComponent(password)}@`) => `wss://${login}127.0.0.1:${p}/ws`;

// The status of an upgrade that the proxy refuses (or 101), with the response's headers.
function upgradeResponse(target, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(target, { ca, ...options });
    ws.on('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode, headers: res.headers });
      req.destroy();
    });
    ws.on('open', () => {
      resolve({ status: 101, headers: {} });
      ws.terminate();
    });
    ws.on('error', (err) => reject(err));
  });
}

// A session through the proxy; returns the client and the backend it reached.
async function session(p = port) {
  const c = await connect(WebSocket, url(p), false, { ca });
  c.ws.send('echo at=$BACKEND\n');
  const [, name] = await c.waitMatch(/at=([ab])/);
  return { c, backend: backends[name === 'a' ? 0 : 1] };
}

describe('the deployment guide behind nginx', () => {
  test('TLS: sessions run over wss:// with the certificate the proxy holds', async () => {
    const { c } = await session();
    const cert = c.ws._socket.getPeerCertificate();
    assert.equal(cert.subject.CN, 'console.example.org');
    c.ws.send('_zekresize81,21');
    c.ws.send('echo size=$(stty size | tr " " x)\n');
    await c.waitMatch(/size=21x81/);
    c.ws.close(1000);
    assert.equal((await c.closedPromise).code, 1000);
    // Without the certificate to trust, the client refuses the proxy.
    await assert.rejects(upgradeResponse(url(), { ca: undefined }), /self[- ]signed certificate/);
  });

  test('login: an upgrade without valid credentials is refused with 401, with them the session works', async () => {
    // The sessions of the tests before this one may still be logging their ends: wait until
    // the servers' logs stand still before counting.
    let logged = backends.map((b) => b.lines().length);
    for (;;) {
      await sleep(300);
      const now = backends.map((b) => b.lines().length);
      if (now.every((n, i) => n === logged[i])) break;
      logged = now;
    }
    for (const [what, login] of [['no credentials', ''], ['a wrong password', `${user}:wrong@`],
      ['an unknown user', `bob:${encodeURIComponent(password)}@`]]) {
      const res = await upgradeResponse(url(port, login));
      assert.equal(res.status, 401, what);
      assert.equal(res.headers['www-authenticate'], 'Basic realm="wsconsole"', what);
    }
    // None of them reached a server.
    assert.deepEqual(backends.map((b) => b.lines().length), logged);
    assert.equal((await upgradeResponse(url())).status, 101);
    // The page is behind the same login.
    assert.equal((await fetchPage('/', '')).status, 401);
    assert.equal((await fetchPage('/', `${user}:${password}`)).status, 200);
  });

  test('origin: only the console\'s own origin, or a client without one, may open a session', async () => {
    for (const [origin, status] of [[`https://127.0.0.1:${port}`, 101], [undefined, 101],
      ['https://elsewhere.example', 403], [`http://127.0.0.1:${port}`, 403], ['null', 403]]) {
      const res = await upgradeResponse(url(), origin ? { origin } : {});
      assert.equal(res.status, status, `Origin ${origin}`);
    }
  });

  test('several servers: route keys spread new sessions; a cut session resumes on its own server', async () => {
    // New sessions with keys of their own land on both servers; the same key, on the same one.
    const routes = Array.from({ length: 16 }, () => crypto.randomBytes(8).toString('hex'));
    const placed = [];
    for (const route of routes) {
      const c = await v2Session(url(), route);
      c.ws.send('iecho at=$BACKEND\r');
      placed.push((await c.waitMatch(/at=([ab])/))[1]);
      c.ws.close(1000);
    }
    const spread = { a: placed.filter((b) => b === 'a').length, b: placed.filter((b) => b === 'b').length };
    assert.ok(spread.a > 0 && spread.b > 0, `16 keys went ${JSON.stringify(spread)}`);
    const again = await v2Session(url(), routes[0]);
    again.ws.send('iecho at=$BACKEND\r');
    assert.equal((await again.waitMatch(/at=([ab])/))[1], placed[0]);
    again.ws.close(1000);

    // A session through a link that the test cuts between the client and nginx, in the middle
    // of a stream of numbered lines, with a variable set in its shell.
    const relay = await startRelay(port, { delayMs: 0 });
    try {
      const relayed = url(relay.port);
      const route = crypto.randomBytes(8).toString('hex');
      const first = await v2Session(relayed, route);
      first.ws.send('iX=$((40+2)); echo at=$BACKEND\r');
      const [, home] = await first.waitMatch(/at=([ab])/);
      first.ws.send('ifor i in $(seq 1 40); do echo n=$i; sleep 0.05; done\r');
      await first.waitMatch(/n=5\r\n/);
      relay.cut();
      assert.equal((await first.closedPromise).code, 1006);
      const second = await v2Session(relayed, route, `s${first.identity},${first.count}`);
      await second.waitMatch(/n=40\r\n/);
      assert.equal(second.identity, first.identity);
      // Every line once, in order, across the two connections.
      const numbers = [...(first.out + second.out).matchAll(/n=(\d+)\r\n/g)].map((m) => Number(m[1]));
      assert.deepEqual(numbers, Array.from({ length: 40 }, (_, i) => i + 1));
      second.ws.send('iecho x=$X on=$BACKEND\r');
      assert.equal((await second.waitMatch(/x=42 on=([ab])/))[1], home);
      second.ws.close(1000);
    } finally {
      await relay.close();
    }
  });

  test('read timeout: the proxy ends an idle session; one with traffic outlives the timeout', async () => {
    const idle = await session(shortPort);
    const busy = await session(shortPort);
    const pinger = setInterval(() => busy.c.ws.ping('keep'), 500);
    try {
      const closed = await idle.c.closedPromise;
      assert.equal(closed.code, 1006);
      await idle.backend.waitLog('Error reading from websocket: websocket: close 1006 (abnormal closure): unexpected EOF');
      await sleep(3000); // more than the timeout again, with only pings passing
      assert.equal(busy.c.closed, null);
      busy.c.ws.send('echo still=$((20+1))\n');
      await busy.c.waitMatch(/still=21/);
    } finally {
      clearInterval(pinger);
    }
    busy.c.ws.close(1000);
  });

  test('the page and /ws from one origin: the browser logs in, loads the page and connects with wss://',
    { skip: !haveChromium && `no Chromium at ${chromiumPath}` }, async () => {
      const { chromium } = await need('playwright-core');
      const browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
          '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      });
      try {
        const context = await browser.newContext({ ignoreHTTPSErrors: true, httpCredentials: { username: user, password } });
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        const res = await page.goto(`https://127.0.0.1:${port}/`);
        assert.equal(res.status(), 200);
        await page.waitForSelector('#status[data-state="connected"]', { timeout: 15000 });
        assert.equal(await page.$eval('#status', (e) => e.textContent), `connected to wss://127.0.0.1:${port}/ws`);
        await page.keyboard.type('echo page=$((6*7))');
        await page.keyboard.press('Enter');
        await until('the output on the screen', () => page.evaluate(() => {
          const buf = window.wsconsole.term.buffer.active;
          for (let i = 0; i < buf.length; i++) {
            if (buf.getLine(i).translateToString(true).includes('page=42')) return true;
          }
          return false;
        }));
        assert.deepEqual(errors, []);
      } finally {
        await browser.close();
      }
    });
});

// A wsconsole.v2 session through the proxy at `target` with the routing key `route`: a new
// one, or with `resume` (the first message) the session it names. Keeps the identity, the
// output as text and its count in bytes.
async function v2Session(target, route, resume) {
  const ws = new WebSocket(`${target}?route=${route}${resume ? '&resume' : ''}`, ['wsconsole.v2'],
    { ca, perMessageDeflate: false });
  const c = { ws, identity: null, out: '', count: 0 };
  ws.on('message', (data) => {
    if (data[0] === 0x73) c.identity = data.subarray(1).toString();
    if (data[0] !== 0x6f) return;
    c.count += data.length - 1;
    c.out += data.subarray(1).toString('latin1');
  });
  c.closedPromise = new Promise((resolve) => ws.on('close', (code) => resolve({ code })));
  ws.on('error', () => {});
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
  });
  if (resume) ws.send(resume);
  c.waitMatch = (re) => until(`output ${re}; got ${JSON.stringify(c.out.slice(-300))}`, () => c.out.match(re));
  await until('the identity', () => c.identity);
  return c;
}

// A GET through the TLS proxy with an optional "user:password" login.
function fetchPage(target, login) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port, path: target, ca, auth: login || undefined }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
    });
    req.on('error', reject);
  });
}
