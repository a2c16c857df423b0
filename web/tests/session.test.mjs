// The session's states and connections, over a scripted transport: a dropped wsconsole.v2
// connection is taken up again from what the terminal parsed, a taken-over or ended one is
// not, a server that selects no protocol gets the plain one. Timers and clock are mock ones.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { Session } from '../src/session.js';
import { pageSettings } from '../src/settings.js';
import { Predictor } from '../src/predict.js';
import { FakeTerminal, ScriptedScreen } from './fake-terminal.mjs';

const identity = 'ab'.repeat(32);

// Every connection the session opens: its URL, protocols, what was sent on it, and the
// transport's events to drive it with.
let connections;
const transport = (url, protocols, events) => {
  const c = { url, protocols, events, sent: [], closed: false, aborted: false, output: null, at: Date.now() };
  c.open = (protocol) => { c.output = events.opened(protocol); };
  connections.push(c);
  return {
    send: (data) => c.sent.push(data),
    close: () => { c.closed = true; },
    // As a WebSocket being opened: given up, it reports its close a moment later.
    abort: () => {
      if (c.output || c.aborted) return;
      c.aborted = true;
      queueMicrotask(() => events.closed(null));
    },
  };
};
// The probes asked (URL, time, how long it may take), and whether the server answers them.
let probes;
let answers;
const probe = (url, ms) => {
  probes.push({ url, at: Date.now(), ms });
  return Promise.resolve(answers);
};
const transports = { stream: transport, websocket: transport, worker: transport, probe };

let term;
let states;
function start(query = '') {
  term = new FakeTerminal();
  states = [];
  const settings = pageSettings({ search: query }, { streams: true, workers: false });
  const session = new Session('ws://127.0.0.1:9/ws', settings, {
    term, transports, onState: (state, text) => states.push(`${state}: ${text}`),
  });
  session.connect();
  return session;
}
// Lets the session's promises run (a resume waits for the terminal to settle).
const turn = async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); };

beforeEach(() => {
  connections = [];
  probes = [];
  answers = true;
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 });
});
afterEach(() => mock.timers.reset());

// A wsconsole.v2 session, open, that has told the page who it is and shown `hello`.
async function liveV2(query = '') {
  const session = start(query);
  const first = connections[0];
  first.open('wsconsole.v2');
  first.output.message(`s${identity}`);
  first.output.message('ohello');
  term.release();
  return { session, first };
}

describe('the session', () => {
  test('a dropped wsconsole.v2 connection is taken up from the count the terminal parsed', async () => {
    const { session, first } = await liveV2();
    assert.match(first.url, /^ws:\/\/127\.0\.0\.1:9\/ws\?route=[0-9a-f]{16}$/);
    assert.deepEqual(first.protocols, ['wsconsole.v2']);
    assert.deepEqual(first.sent, ['r80,24']);
    assert.deepEqual(states, ['connecting: connecting to ws://127.0.0.1:9/ws', 'connected: connected to ws://127.0.0.1:9/ws']);
    assert.deepEqual(session.session, { route: first.url.split('=')[1], identity, flow: session.output, restored: false, note: null });

    // More output on its way into the terminal when the connection drops.
    first.output.message('o world');
    first.events.closed(1006, '');
    assert.equal(session.state, 'reconnecting');
    assert.equal(session.statusText, 'reconnecting to ws://127.0.0.1:9/ws (attempt 1)');
    session.input('lost');
    mock.timers.tick(0);
    await turn();
    // The try waits until the terminal has parsed what it holds.
    assert.equal(connections.length, 1);
    term.release();
    await turn();
    const second = connections[1];
    assert.equal(second.url, `${first.url}&resume`);
    second.open('wsconsole.v2');
    assert.deepEqual(second.sent, [`s${identity},11`]);
    // Not live until the server answers with the identity.
    session.input('early');
    assert.equal(second.sent.length, 1);
    second.output.message(`s${identity}`);
    assert.equal(session.state, 'connected');
    session.input('x');
    assert.deepEqual(second.sent, [`s${identity},11`, 'a11', 'r80,24', 'ix']);
    assert.equal(term.text, 'hello world');
    assert.equal(term.resets, 1);
  });

  test('tries overlap: one left unanswered is given up after 5 s and holds up none; none start past the grace period', async () => {
    const { session, first } = await liveV2('?grace=2');
    // A network that answers nothing: neither the sockets nor the probes.
    answers = false;
    assert.deepEqual(first.sent, ['g2', 'r80,24']);
    const dropped = Date.now();
    first.events.closed(1006, '');
    const states = [];
    for (let t = 0; t <= 8000; t += 50) {
      states.push(session.state);
      mock.timers.tick(t ? 50 : 0);
      await turn();
    }
    const tries = connections.slice(1);
    assert.deepEqual(tries.map((c) => c.at - dropped), [0, 250]);
    assert.deepEqual(probes.map((p) => p.at - dropped), [750, 1250, 1750]);
    assert.ok(tries.every((c) => c.aborted && c.url.endsWith('&resume')));
    // Reconnecting until the last socket was given up, 5 s after it started.
    assert.equal(states.lastIndexOf('reconnecting') * 50, 5250);
    assert.equal(session.statusText, 'disconnected: the session could not be resumed in time');
    term.release();
    assert.match(term.text, /\[session ended; press Reconnect for a new one\]/);
  });

  test('the first try to open carries the resume and the others are given up; resumeNow tries at once', async () => {
    const { session, first } = await liveV2();
    first.events.closed(1006, '');
    const dropped = Date.now();
    for (const step of [0, 250, 50]) {
      mock.timers.tick(step);
      await turn();
    }
    // The network is back, as the browser says: a try at once, between the scheduled ones.
    await session.resumeNow();
    assert.deepEqual(connections.slice(1).map((c) => c.at - dropped), [0, 250, 300]);
    assert.equal(session.statusText, 'reconnecting to ws://127.0.0.1:9/ws (attempt 3)');
    const [, stuck, late, winner] = connections;
    winner.open('wsconsole.v2');
    assert.deepEqual(winner.sent, [`s${identity},5`]);
    assert.ok(stuck.aborted && late.aborted);
    // One that opens all the same is closed before it says anything.
    late.open('wsconsole.v2');
    assert.ok(late.closed);
    assert.deepEqual(late.sent, []);
    await turn();
    // No try while the winner waits for the server's answer, nor once it has it.
    mock.timers.tick(2000);
    await turn();
    assert.equal(connections.length, 4);
    winner.output.message(`s${identity}`);
    assert.equal(session.state, 'connected');
    mock.timers.tick(10000);
    await turn();
    assert.equal(connections.length, 4);
    assert.deepEqual(winner.sent, [`s${identity},5`, 'r80,24']);
  });

  test('after the first two tries a socket opens only once the server answers a probe', async () => {
    const { session, first } = await liveV2();
    answers = false;
    first.events.closed(1006, '');
    const dropped = Date.now();
    const run = async (ms) => {
      for (let t = 0; t < ms; t += 50) {
        mock.timers.tick(t ? 50 : 0);
        await turn();
      }
    };
    await run(2000);
    // Two sockets at once and 0.25 s later, still being opened; then only probes, every half
    // second.
    const direct = connections.slice(1);
    assert.deepEqual(direct.map((c) => c.at - dropped), [0, 250]);
    assert.deepEqual(probes.map((p) => p.at - dropped), [750, 1250, 1750]);
    assert.ok(probes.every((p) => p.url === first.url && p.ms === 2500), JSON.stringify(probes));
    assert.equal(session.state, 'reconnecting');
    // The server answers: the sockets still being opened are given up, and one more is
    // opened, alone until it opens or fails.
    answers = true;
    await run(600);
    assert.ok(direct.every((c) => c.aborted));
    assert.equal(connections.length, 4);
    const confirmed = connections[3];
    assert.equal(confirmed.at - dropped, 2250);
    assert.ok(confirmed.url.endsWith('&resume'));
    await run(2000);
    assert.equal(connections.length, 4);
    assert.equal(probes.length, 4);
    // It fails: the probes go on, and so does the next socket.
    confirmed.events.closed(null);
    await run(600);
    assert.equal(probes.length, 5);
    assert.equal(connections.length, 5);
    connections[4].open('wsconsole.v2');
    assert.deepEqual(connections[4].sent, [`s${identity},5`]);
  });

  test('taken over, ended, or refused: no try to get it back', async () => {
    for (const [close, end, status, shown] of [
      [[4001, ''], null, 'disconnected: session taken over by another connection', /\[session taken over by another connection\]\r\n\[press Reconnect/],
      [[1006, ''], 'xexit 3', 'disconnected: exited with status 3', /\[exited with status 3\].*\r\n.*\[session ended/],
      [[1000, ''], 'xsignal 9', 'disconnected: ended by signal 9 (SIGKILL)', /\[ended by signal 9 \(SIGKILL\)\]/],
      [[1008, 'wsconsole.v2: no such session'], null, 'disconnected: closed with code 1008 (wsconsole.v2: no such session)', /\[session ended/],
    ]) {
      connections = [];
      const { session, first } = await liveV2();
      if (end) first.output.message(end);
      first.events.closed(...close);
      mock.timers.tick(60000);
      await turn();
      term.release();
      assert.equal(connections.length, 1, status);
      assert.equal(session.statusText, status);
      assert.match(term.text, shown, status);
      // Reconnect: a new session with a routing key of its own.
      session.connect();
      assert.equal(connections.length, 2);
      assert.notEqual(connections[1].url, first.url);
      assert.doesNotMatch(connections[1].url, /resume/);
    }
  });

  test('a session kept by the page before takes up from its count; refused, a new one starts and the bar says so', async () => {
    for (const refused of [false, true]) {
      connections = [];
      term = new FakeTerminal();
      states = [];
      const session = new Session('ws://127.0.0.1:9/ws', pageSettings({ search: '' }, { streams: true, workers: false }), {
        term, transports, onState: (state, text) => states.push(`${state}: ${text}`),
      });
      session.restore({ route: '0123456789abcdef', identity, count: 777, window: 1 << 20 });
      mock.timers.tick(0);
      await turn();
      const [resume] = connections;
      assert.equal(resume.url, 'ws://127.0.0.1:9/ws?route=0123456789abcdef&resume');
      resume.open('wsconsole.v2');
      assert.deepEqual(resume.sent, [`s${identity},777`]);
      assert.equal(session.state, 'reconnecting');
      if (refused) {
        resume.events.closed(1008, 'wsconsole.v2: no such session');
        const fresh = connections[1];
        assert.match(fresh.url, /^ws:\/\/127\.0\.0\.1:9\/ws\?route=[0-9a-f]{16}$/);
        assert.notEqual(fresh.url, 'ws://127.0.0.1:9/ws?route=0123456789abcdef');
        fresh.open('wsconsole.v2');
        assert.equal(session.statusText,
          'connected to ws://127.0.0.1:9/ws (a new session: the earlier one had ended)');
        assert.equal(term.resets, 1);
        continue;
      }
      resume.output.message(`s${identity}`);
      resume.output.message('omore');
      term.release();
      assert.equal(session.state, 'connected');
      assert.equal(term.resets, 0);
      // Its size, the window it had asked for, its grace period again (the page before it
      // shortened it); then what it parsed since, from the count on.
      mock.timers.tick(50);
      assert.deepEqual(resume.sent, [`s${identity},777`, 'r80,24', `w${1 << 20}`, 'g60', 'a781']);
      assert.deepEqual(session.kept(), { url: 'ws://127.0.0.1:9/ws', route: '0123456789abcdef', identity, count: 781, window: 1 << 20 });
      assert.ok(session.holds('0123456789abcdef'));
      // Ended: nothing left to keep, nothing held.
      resume.output.message('xexit 0');
      resume.events.closed(1000, '');
      assert.equal(session.kept(), null);
      assert.ok(!session.holds('0123456789abcdef'));
    }
  });

  test('an unloaded page shortens the grace period of a live wsconsole.v2 session, and only that', async () => {
    for (const [query, sent] of [['', ['g10']], ['?grace=300', ['g10']], ['?grace=5', []], ['?protocol=1', []]]) {
      connections = [];
      const session = start(query);
      const c = connections[0];
      c.open(query === '?protocol=1' ? '' : 'wsconsole.v2');
      c.sent.length = 0;
      session.leaving(10);
      assert.deepEqual(c.sent, sent, query);
    }
    // Not while it reconnects: nothing goes out then.
    const { session, first } = await liveV2();
    first.events.closed(1006, '');
    first.sent.length = 0;
    session.leaving(10);
    assert.deepEqual(first.sent, []);
  });

  test('a server that selects no protocol gets the plain one, which does not resume', () => {
    const session = start();
    connections[0].events.closed(null);
    const plain = connections[1];
    assert.deepEqual(plain.protocols, []);
    plain.open('');
    assert.equal(session.protocol, 'plain');
    session.input('_zekresize1,1');
    assert.deepEqual(plain.sent, ['_zekresize80,24', '_zekresize1,1']);
    plain.output.message('plain output');
    term.release();
    assert.equal(term.text, 'plain output');
    plain.events.closed(1006, '');
    mock.timers.tick(60000);
    term.release();
    assert.match(term.text, /\[session ended; press Reconnect for a new one\]/);
    assert.equal(connections.length, 2);
    assert.equal(session.statusText, 'disconnected: the connection ended');
  });

  test('a keepalive after a quiet spell, none while the page sends', async () => {
    const { session, first } = await liveV2('?keepalive=10');
    mock.timers.tick(9000);
    session.input('a');
    // The echo's acknowledgement went 50 ms after it; the key 9 s after that.
    mock.timers.tick(9000);
    assert.deepEqual(first.sent, ['r80,24', 'a5', 'ia']);
    mock.timers.tick(1000);
    assert.deepEqual(first.sent, ['r80,24', 'a5', 'ia', 'k']);
  });

  test('the echo hints: asked for on the server\'s `h` on every connection, input counted after it, `e` handed on once the output before it is parsed', async () => {
    term = new FakeTerminal();
    const screen = new ScriptedScreen();
    const predict = new Predictor({ screen, setting: 'always' });
    const session = new Session('ws://127.0.0.1:9/ws', pageSettings({ search: '' }, { streams: true, workers: false }), {
      term, transports, predict,
    });
    session.connect();
    const first = connections[0];
    first.open('wsconsole.v2');
    first.output.message(`s${identity}`);
    session.input('x');
    first.output.message('het');
    session.input('é!');
    first.output.message('tel');
    assert.deepEqual(first.sent, ['r80,24', 'ix', 'het', 'ié!']);
    assert.equal(predict.sent, 3);
    assert.deepEqual(predict.mode, { echo: true, line: true, foreign: false });
    // The echo is on its way into the terminal: its `e` waits for it.
    first.output.message('oé!');
    first.output.message('e3');
    assert.equal(predict.acked, 0);
    term.release();
    assert.equal(predict.acked, 3);
    assert.equal(predict.rtt.samples, 1);
    // A dropped connection drops the hints; the resume asks again when the server offers them.
    first.events.closed(1006, '');
    assert.equal(predict.hints, false);
    mock.timers.tick(0);
    await turn();
    const second = connections[1];
    second.open('wsconsole.v2');
    second.output.message(`s${identity}`);
    second.output.message('he');
    session.input('y');
    assert.deepEqual(second.sent.slice(-2), ['he', 'iy']);
    assert.equal(predict.sent, 1);
    // A server that offers only the mode is asked for it; without `e` nothing is predicted.
    second.output.message('htz');
    assert.equal(second.sent.at(-1), 'ht');
    assert.equal(predict.hints, false);
  });

  test('a server that offers no hints is asked for none and nothing is predicted; neither is the plain protocol', async () => {
    for (const protocol of ['wsconsole.v2', '']) {
      connections = [];
      term = new FakeTerminal();
      const predict = new Predictor({ screen: new ScriptedScreen(), setting: 'always' });
      const session = new Session('ws://127.0.0.1:9/ws', pageSettings({ search: '' }, { streams: true, workers: false }), {
        term, transports, predict,
      });
      session.connect();
      connections[0].open(protocol);
      if (protocol) connections[0].output.message(`s${identity}`);
      session.input('ls');
      assert.ok(!connections[0].sent.some((m) => typeof m === 'string' && m.startsWith('h')), protocol);
      assert.equal(predict.hints, false);
      assert.equal(predict.stats.keys, 0);
    }
  });
});
