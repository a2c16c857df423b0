// Runs the real nginx on loopback for the node tests: a configuration's http block inside a
// top level that keeps every file in the test's own folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, ownChild, skipAll, waitPort } from './wsconsole.mjs';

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

// The /ws location of docs/reverse-proxy.md without TLS and login (deployment.test.mjs runs the
// guide's whole configuration): nginx in `dir` in front of the servers on `backendPorts`.
// `readTimeout` is how long nginx lets a tunnel carry nothing before it cuts it.
export async function startProxy(dir, backendPorts, { readTimeout = '1h' } = {}) {
  needNginx();
  const port = await freePort();
  const proxy = await startNginx(dir, port, `
  map $http_upgrade $connection_upgrade {
    default upgrade;
    ''      close;
  }
  upstream wsconsole {
${backendPorts.map((p) => `    server 127.0.0.1:${p};`).join('\n')}
  }
  server {
    listen 127.0.0.1:${port};
    location = /ws {
      proxy_pass http://wsconsole;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_read_timeout ${readTimeout};
      proxy_send_timeout ${readTimeout};
    }
  }
`);
  return { ...proxy, port, url: `ws://127.0.0.1:${port}/ws` };
}
