// Runs the real wsconsole binary for the node tests: a free port, its log in memory, and
// helpers to wait for what it prints.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const binary = process.env.WSCONSOLE || path.join(repoRoot, 'build/src/wsconsole');

// CTest reports this exit status as a skipped test.
export const SKIP = 77;

export function skipAll(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

// Imports a package installed by `npm ci`, or skips the whole file when it is missing.
export async function need(pkg) {
  try {
    return await import(pkg);
  } catch {
    skipAll(`npm package ${pkg} is not installed (run "npm ci" at the repository root)`);
  }
}

// Every process a test starts is ended, by its own pid, however the test run ends (short of
// SIGKILL): a server or proxy left behind would hold its port and its sessions.
const children = new Set();
export function ownChild(proc, signal = 'SIGKILL') {
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  proc.endSignal = signal;
  return proc;
}
process.on('exit', () => {
  for (const proc of children) proc.kill(proc.endSignal);
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The middle value of `xs` (the upper one of the two middle values when there are as many).
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Waits are generous: the suite shares two cores with builds and sanitizer runs.
export async function until(what, probe, timeoutMs = 10000, stepMs = 25) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Waits until something accepts connections on 127.0.0.1:`port`; `check` may throw to give up.
export function waitPort(port, check = () => {}) {
  return until(`a listener on port ${port}`, () => {
    check();
    return new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
  }, 10000);
}

export function tempDir(prefix = 'wsc-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// One wsconsole process. `env` is added to this process's environment.
export class Server {
  static async start(cmd, { env = {}, port } = {}) {
    const s = new Server(cmd, port ?? (await freePort()), env);
    await s.waitListening();
    return s;
  }

  constructor(cmd, port, env) {
    if (!fs.existsSync(binary)) throw new Error(`no wsconsole binary at ${binary} (set WSCONSOLE)`);
    this.port = port;
    this.stdout = '';
    this.stderr = '';
    this.proc = ownChild(spawn(binary, ['-port', String(port), '-cmd', cmd], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    }));
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })));
  }

  get url() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }

  waitListening() {
    return waitPort(this.port, () => {
      if (this.proc.exitCode !== null) throw new Error(`wsconsole exited: ${this.stderr}`);
    });
  }

  // The log lines on standard output, without the start notice's ordering assumptions.
  lines() {
    return this.stdout.split('\n').filter(Boolean);
  }

  waitLog(text, timeoutMs = 10000) {
    return until(`log line containing ${JSON.stringify(text)}; log was:\n${this.stdout}`,
      () => this.stdout.includes(text), timeoutMs);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    await this.exited;
  }
}
