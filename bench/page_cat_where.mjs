// Where the time goes while the page shows the numbered 64 MiB `cat` under wsconsole.v2, against
// xterm.js parsing the same bytes from memory in the same page: the renderer main thread's
// busy fraction and its heaviest functions (a DevTools CPU profile), how long the terminal had
// nothing to parse, how often the page held most of its window unacknowledged, and the CPU
// that the server, the shell with its `cat`, each of Chromium's processes and the whole
// machine took meanwhile. On bare pages (tests/harness/bare.mjs), one fresh page per round.
//
//   node bench/page_cat_where.mjs [ROUNDS] [QUERY]     e.g. QUERY '&protocol=1'
import fs from 'node:fs';
import path from 'node:path';
import { openBareConsole } from '../tests/harness/bare.mjs';
import { shellEnv, wsQuery } from '../tests/harness/browser.mjs';
import {
  catNumbered, fromMemoryArgs, MiB, parseFromMemory, terminalBytes, watchWrites, writeNumberedFile,
} from '../tests/harness/numbered.mjs';
import { Server, tempDir } from '../tests/harness/wsconsole.mjs';

const rounds = Number(process.argv[2] || 2);
const query = process.argv[3] || '';
const tick = 100; // clock ticks per second of /proc's CPU times

// pid -> { ppid, cmdline } for every process.
function processes() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ');
      // utime stime cutime cstime are fields 14-17; f starts at field 3.
      all.set(Number(name), { ppid: Number(f[1]), own: Number(f[11]) + Number(f[12]), children: Number(f[13]) + Number(f[14]), cmdline });
    } catch { /* gone */ }
  }
  return all;
}

// CPU ticks by role: the server, its shell (with the reaped `cat`), Chromium's processes by
// type, and the machine's busy and total ticks.
function cpu(serverPid, chromiumPid) {
  const all = processes();
  const roles = {};
  const add = (role, n) => { roles[role] = (roles[role] ?? 0) + n; };
  const within = (pid, root) => { for (let p = pid; p > 1; p = all.get(p)?.ppid ?? 0) if (p === root) return true; return false; };
  for (const [pid, p] of all) {
    if (pid === serverPid) add('server', p.own);
    else if (p.ppid === serverPid) add('shell+cat', p.own + p.children);
    else if (within(pid, chromiumPid)) add(`chromium ${/--type=([\w-]+)/.exec(p.cmdline)?.[1] ?? 'browser'}${/--utility-sub-type=network/.test(p.cmdline) ? ' (network)' : ''}`, p.own);
  }
  const line = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].split(/\s+/).slice(1).map(Number);
  roles['machine busy'] = line.reduce((a, b) => a + b, 0) - line[3] - line[4];
  roles['machine total'] = line.reduce((a, b) => a + b, 0);
  return roles;
}

const diff = (a, b) => Object.fromEntries(Object.keys(b).map((k) => [k, b[k] - (a[k] ?? 0)]));

// In the page: the time the terminal had nothing to parse, and how many writes found the
// page holding three quarters of its window or more unacknowledged.
function watchStarving() {
  const term = window.wsconsole.term;
  const write = term.write.bind(term);
  const s = { pending: 0, idleSince: performance.now(), starvedMs: 0, writes: 0, atWindow: 0, queued: 0, frames: 0 };
  const frame = () => { s.frames++; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  term.write = (data, done) => {
    if (s.pending === 0) s.starvedMs += performance.now() - s.idleSince;
    else s.queued++;
    s.pending += data.length;
    s.writes++;
    const f = window.wsconsole.flow;
    if (f && f.received - f.acked >= f.window * 0.75) s.atWindow++;
    write(data, () => {
      s.pending -= data.length;
      if (s.pending === 0) s.idleSince = performance.now();
      done?.();
    });
  };
  window.starving = s;
}

// Self time by function in a CPU profile, and the idle share.
function summarize(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  let total = 0;
  profile.samples.forEach((id, i) => {
    const dt = profile.timeDeltas[i] ?? 0;
    total += dt;
    const { functionName, url, lineNumber, columnNumber } = byId.get(id).callFrame;
    const key = `${functionName || '(anonymous)'} ${url ? `${path.basename(url)}:${lineNumber + 1}:${columnNumber + 1}` : ''}`.trim();
    self.set(key, (self.get(key) ?? 0) + dt);
  });
  const idle = self.get('(idle)') ?? 0;
  const top = [...self].filter(([k]) => k !== '(idle)').sort((a, b) => b[1] - a[1]).slice(0, 12);
  return { busy: 1 - idle / total, seconds: total / 1e6, top: top.map(([k, us]) => `${(us / total * 100).toFixed(1)}% ${k}`) };
}

async function profiled(page, fn) {
  await page.send('Profiler.enable');
  await page.send('Profiler.setSamplingInterval', { interval: 500 });
  await page.send('Profiler.start');
  const seconds = await fn();
  const { result } = await page.send('Profiler.stop');
  return { seconds, ...summarize(result.profile) };
}

// Variants of the page's flow control, to see whether the window or the acknowledgement
// batching hold the cat back: the largest window from the start (`window`), the largest
// window only until the page has measured its parse rate (`start`), an acknowledgement after
// every write the terminal has parsed (`ack`), or the largest window and that (`eager`).
function variant(name) {
  const { flow } = window.wsconsole;
  if (name === 'window' || name === 'eager' || name === 'start') {
    flow.window = 4 * 1024 * 1024;
    flow.send(`w${flow.window}`);
    if (name !== 'start') flow.measure = () => {};
  }
  if (name === 'ack' || name === 'eager') {
    // This drops the parse-rate measurement too, so `ack` alone keeps the starting window.
  flow.parsedBytes = function parsedBytes(n) {
      this.parsed += n;
      this.acknowledge();
    };
  }
}

// What each round runs: the page as it is and the VARIANTS (default page,eager), or the page
// profiled (and xterm.js from memory after it, profiled too) with PROFILE=1.
const variants = process.env.PROFILE ? [['page', false], ['page', true]]
  : (process.env.VARIANTS || 'page,eager').split(',').map((v) => [v, false]);

const work = tempDir('wsc-cat-where-');
const file = path.join(work, 'lines.txt');
writeNumberedFile(file);
const server = await Server.start('bash --norc', { env: shellEnv });
const serverPid = server.proc.pid;
try {
  for (let round = 0; round < rounds; round++) {
    for (const [name, profile] of variants) {
      const page = await openBareConsole(work, wsQuery(server.url, query));
      try {
        await page.evaluate(variant, name);
        await watchWrites(page);
        await page.evaluate(watchStarving);
        const c0 = cpu(serverPid, page.pid);
        const run = profile ? await profiled(page, () => catNumbered(page, file)) : { seconds: await catNumbered(page, file) };
        const used = diff(c0, cpu(serverPid, page.pid));
        const s = await page.evaluate(() => ({ ...window.starving, window: window.wsconsole.flow?.window, rate: window.wsconsole.flow?.rate }));
        const share = (k) => `${k} ${(used[k] / tick / run.seconds).toFixed(2)}`;
        console.log(`round ${round} ${name}${profile ? ' profiled' : ''}: cat ${(terminalBytes / MiB / run.seconds).toFixed(1)} MiB/s in ${run.seconds.toFixed(1)} s; ` +
          `terminal starved ${(s.starvedMs / 1000 / run.seconds * 100).toFixed(0)}% of the time; ` +
          `${s.atWindow}/${s.writes} writes with >=3/4 window unacked, ${s.queued} found the terminal busy; ${s.frames} frames; window ${s.window} rate ${(s.rate / MiB).toFixed(1)} MiB/s`);
        console.log(`  CPU (cores): ${Object.keys(used).filter((k) => !k.startsWith('machine')).map(share).join(', ')}; ` +
          `machine ${(used['machine busy'] / used['machine total'] * 100).toFixed(0)}% busy`);
        if (profile) console.log(`  main thread busy ${(run.busy * 100).toFixed(0)}%; top self:\n    ${run.top.join('\n    ')}`);
        // The same bytes from memory in the same page. Its CPU figure includes making the
        // bytes, which its clock leaves out, so it overstates the renderer's share somewhat.
        await page.evaluate(() => {
          Object.assign(window.check, { next: 0, carry: '', bad: [] });
          window.starving.frames = 0;
        });
        const m0 = cpu(serverPid, page.pid);
        const fromMemory = () => page.evaluate(parseFromMemory, fromMemoryArgs(4 * MiB));
        const mem = profile ? await profiled(page, fromMemory) : { seconds: await fromMemory() };
        const mused = diff(m0, cpu(serverPid, page.pid));
        const frames = await page.evaluate(() => window.starving.frames);
        console.log(`  from memory ${(terminalBytes / MiB / mem.seconds).toFixed(1)} MiB/s, cat/from memory ${(mem.seconds / run.seconds).toFixed(2)}; ` +
          `renderer ${(mused['chromium renderer'] / tick / mem.seconds).toFixed(2)} cores, machine ${(mused['machine busy'] / mused['machine total'] * 100).toFixed(0)}% busy, ${frames} frames`);
        if (profile) console.log(`  from memory main thread busy ${(mem.busy * 100).toFixed(0)}%; top self:\n    ${mem.top.join('\n    ')}`);
      } finally {
        await page.close();
      }
    }
  }
} finally {
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
