// Runs the real nginx on loopback for the node tests: a configuration's http block inside a
// top level that keeps every file in the test's own folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ownChild, skipAll, waitPort } from './wsconsole.mjs';

export const nginxPath = process.env.NGINX || '/usr/sbin/nginx';

export function needNginx() {
  if (!fs.existsSync(nginxPath)) {
    skipAll(`no nginx at ${nginxPath} (Debian package nginx; make test-deps installs it)`);
  }
}

// Starts nginx with `http` as its http block; `dir` holds its configuration, logs and
// temporary files. Resolves once `port` accepts connections; stop() ends it.
export async function startNginx(dir, port, http) {
  fs.mkdirSync(dir, { recursive: true });
  const conf = path.join(dir, 'nginx.conf');
  const errorLog = path.join(dir, 'error.log');
  fs.writeFileSync(conf, `
${process.getuid() === 0 ? 'user root;' : ''}
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${errorLog} info;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
${http}
}
`);
  // SIGTERM: the master takes its worker with it.
  const proc = ownChild(spawn(nginxPath, ['-p', dir, '-c', conf, '-e', errorLog],
    { stdio: ['ignore', 'inherit', 'inherit'] }), 'SIGTERM');
  const exited = new Promise((r) => proc.on('exit', r));
  await waitPort(port, () => {
    if (proc.exitCode !== null) throw new Error(`nginx exited: ${fs.readFileSync(errorLog, 'utf8')}`);
  });
  return {
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}
