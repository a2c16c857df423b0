// A real nginx on loopback in front of wsconsole processes, configured as
// docs/reverse-proxy.md shows.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, ownChild, skipAll, waitPort } from './wsconsole.mjs';

export const nginxPath = process.env.NGINX || '/usr/sbin/nginx';
if (!fs.existsSync(nginxPath)) {
  skipAll(`no nginx at ${nginxPath} (Debian package nginx; make test-deps installs it)`);
}

// The proxy part of the configuration is the one docs/reverse-proxy.md shows; `readTimeout`
// is how long nginx lets a tunnel carry nothing before it cuts it.
function nginxConfig(dir, port, backends, readTimeout) {
  return `
${process.getuid() === 0 ? 'user root;' : ''}
worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;

  map $http_upgrade $connection_upgrade {
    default upgrade;
    ''      close;
  }
  upstream wsconsole {
${backends.map((p) => `    server 127.0.0.1:${p};`).join('\n')}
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
}
`;
}

// Starts nginx in `dir` in front of the servers on `backendPorts`; `stop()` ends it.
export async function startNginx(dir, backendPorts, { readTimeout = '1h' } = {}) {
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConfig(dir, port, backendPorts, readTimeout));
  // SIGTERM: the master takes its worker with it.
  const proc = ownChild(spawn(nginxPath, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')],
    { stdio: ['ignore', 'inherit', 'inherit'] }), 'SIGTERM');
  const exited = new Promise((r) => proc.on('exit', r));
  await waitPort(port, () => {
    if (proc.exitCode !== null) {
      throw new Error(`nginx exited: ${fs.readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
    }
  });
  return {
    port,
    url: `ws://127.0.0.1:${port}/ws`,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}
