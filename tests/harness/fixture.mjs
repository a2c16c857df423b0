// What most browser test files share: a scratch directory, a wsconsole running bash, and a
// browser, made before the file's first test and taken down after its last, however they end.
//
//   const fx = consoleFixture('find');                   // fx.work, fx.server, fx.context
//   const fx = consoleFixture('phone', { context: phone }); // a context of its own (fx.browser)
//
// `setup(fx)` runs once the server is up and before the browser starts (a proxy in front of
// the server, say); what it returns, if a function, runs at the end before the server stops.
import fs from 'node:fs';
import { after, before } from 'node:test';
import { launchBrowser, launchChromium, shellEnv } from './browser.mjs';
import { Server, tempDir } from './wsconsole.mjs';

export function consoleFixture(name, {
  cmd = 'bash --norc', env = {}, context = null, permissions = [], setup = null,
} = {}) {
  const fx = { work: null, server: null, browser: null, context: null };
  let teardown = null;
  before(async () => {
    fx.work = tempDir(`wsc-${name}-`);
    fx.server = await Server.start(cmd, { env: { ...shellEnv, ...env } });
    if (setup) teardown = await setup(fx);
    if (context) {
      fx.browser = await launchChromium();
      fx.context = await fx.browser.newContext(context);
    } else {
      // A persistent profile in the scratch directory: what the page stores lasts across pages.
      fx.context = await launchBrowser(fx.work);
    }
    if (permissions.length) await fx.context.grantPermissions(permissions);
  });
  after(async () => {
    await (fx.browser ?? fx.context)?.close();
    if (typeof teardown === 'function') await teardown();
    await fx.server?.stop();
    if (fx.work) fs.rmSync(fx.work, { recursive: true, force: true });
  });
  return fx;
}
