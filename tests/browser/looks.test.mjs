// The page in headless Chromium: the renderer it picks from the browser's GL and its fall
// back to the DOM when the WebGL context is lost; the title's mark for a bell in a hidden tab,
// the visual bell in a visible one and the desktop notification of OSC 9; the protocol and
// the round trip in the bar.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  openConsole as open, pageFile, run, waitScreen, wsQuery,
} from '../harness/browser.mjs';
import { consoleFixture } from '../harness/fixture.mjs';
import { until } from '../harness/wsconsole.mjs';

const fx = consoleFixture('looks');

// A page whose scripts see `init` run first.
async function openWith(init, arg, extra = '') {
  const page = await fx.context.newPage();
  await page.addInitScript(init, arg);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.goto(pageFile + wsQuery(fx.server.url, extra));
  await page.waitForSelector('#status[data-state="connected"]', { timeout: 10000 });
  await waitScreen(page, '$ ');
  return page;
}

// The browser's WebGL 2 says its unmasked renderer is `name`.
function glNamed(name) {
  const getParameter = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === 0x9246 ? name : getParameter.call(this, p); // UNMASKED_RENDERER_WEBGL
  };
}

// The page's document says it is hidden while window.hidden is true.
const hide = (page, hidden) => page.evaluate((hidden) => {
  if (!('hidden' in window)) {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.hidden ? 'hidden' : 'visible') });
  }
  window.hidden = hidden;
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);

describe('renderer', () => {
  test('WebGL where the GL is hardware, the DOM where it is software; this machine\'s choice printed', async () => {
    const own = await open(fx.context, wsQuery(fx.server.url));
    console.log(`FIGURE the renderer by default here: ${await own.evaluate(() => window.wsconsole.renderer)}`);
    await own.close();

    const gpu = 'ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0, D3D11)';
    const hw = await openWith(glNamed, gpu);
    assert.equal(await hw.evaluate(() => window.wsconsole.renderer), `webgl (hardware GL: ${gpu})`);
    assert.ok(await hw.$('.xterm-screen canvas'), 'the WebGL addon draws on its canvas');
    await hw.close();

    const sw = await openWith(glNamed, 'ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)');
    assert.equal(await sw.evaluate(() => window.wsconsole.renderer), 'dom (software GL: SwiftShader)');
    assert.equal(await sw.$('.xterm-screen canvas'), null);
    // ?renderer= overrides the choice either way.
    await sw.goto(pageFile + wsQuery(fx.server.url, '&renderer=webgl'));
    await sw.waitForSelector('#status[data-state="connected"]');
    assert.equal(await sw.evaluate(() => window.wsconsole.renderer), 'webgl (asked for)');
    await sw.close();
    const forcedDom = await openWith(glNamed, gpu, '&renderer=dom');
    assert.equal(await forcedDom.evaluate(() => window.wsconsole.renderer), 'dom (asked for)');
    await forcedDom.close();
  });

  test('a WebGL context lost for good leaves the page drawing with the DOM', async () => {
    const page = await open(fx.context, wsQuery(fx.server.url, '&renderer=webgl'));
    await page.evaluate(() => {
      const gl = [...document.querySelectorAll('.xterm-screen canvas')].map((c) => c.getContext('webgl2')).find(Boolean);
      gl.getExtension('WEBGL_lose_context').loseContext();
    });
    // xterm.js's addon waits a few seconds for the context to come back before it gives up.
    await until('the DOM renderer', async () => (await page.evaluate(() => window.wsconsole.renderer)) === 'dom (WebGL context lost)', 10000);
    assert.equal(await page.$('.xterm-screen canvas'), null);
    await page.click('#screen');
    await run(page, 'echo after-loss-$((6*7))');
    await waitScreen(page, '\nafter-loss-42');
    assert.match(await page.$eval('.xterm-rows', (e) => e.textContent), /after-loss-42/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('attention', () => {
  test('a bell in a hidden tab marks the title until it is shown; a visible tab flashes instead', async () => {
    const page = await open(fx.context, wsQuery(fx.server.url));
    await page.evaluate(() => {
      window.flashes = 0;
      new MutationObserver(() => { if (document.getElementById('screen').classList.contains('bell')) window.flashes++; })
        .observe(document.getElementById('screen'), { attributes: true, attributeFilter: ['class'] });
    });
    await run(page, `printf '\\033]0;%s\\007' "job $((40+2))"`);
    await until('the title', async () => (await page.title()) === 'job 42');
    await hide(page, true);
    await run(page, `sleep 0.2; printf '\\a'; echo rang-$((1+1))`);
    await waitScreen(page, '\nrang-2');
    assert.equal(await page.title(), '\u{1F514} job 42');
    assert.equal(await page.evaluate(() => window.flashes), 0);
    await hide(page, false);
    assert.equal(await page.title(), 'job 42');

    await run(page, `printf '\\a'; echo rang-$((2+1))`);
    await waitScreen(page, '\nrang-3');
    await until('the flash to end', async () => !(await page.$eval('#screen', (e) => e.classList.contains('bell'))));
    assert.equal(await page.evaluate(() => window.flashes), 1);
    assert.equal(await page.title(), 'job 42');
    await page.close();
  });

  test('OSC 9 in a hidden tab shows a desktop notification where they are allowed, none while visible', async () => {
    await fx.context.grantPermissions(['notifications']);
    const page = await openWith(() => {
      const Real = window.Notification;
      window.notes = [];
      window.Notification = class {
        static get permission() { return Real.permission; }
        static requestPermission() { return Real.requestPermission(); }
        constructor(title, options) { window.notes.push({ title, body: options.body }); }
        close() {}
      };
    });
    assert.equal(await page.evaluate(() => Notification.permission), 'granted');
    await run(page, `printf '\\033]0;build\\007\\033]9;%s\\007' "seen $((1+1))"; echo sent-1`);
    await waitScreen(page, '\nsent-1');
    await hide(page, true);
    await run(page, `sleep 0.2; printf '\\033]9;%s\\007' "done $((40+2))"; echo sent-2`);
    await waitScreen(page, '\nsent-2');
    assert.deepEqual(await page.evaluate(() => window.notes), [{ title: 'build', body: 'done 42' }]);
    assert.equal(await page.title(), '\u{1F514} build');
    await hide(page, false);
    assert.equal(await page.title(), 'build');
    await page.close();
  });
});

describe('the bar', () => {
  test('shows the protocol and the round trip from the echo of keys', async () => {
    for (const [extra, protocol] of [['', 'wsconsole.v2'], ['&protocol=1', 'plain']]) {
      const page = await open(fx.context, wsQuery(fx.server.url, extra));
      assert.equal(await page.textContent('#link'), protocol, 'no round trip before a key');
      await page.click('#screen');
      await page.keyboard.type('echo rtt', { delay: 30 });
      await page.keyboard.press('Enter');
      await waitScreen(page, '\nrtt');
      const rtt = await page.evaluate(() => window.wsconsole.rtt);
      assert.ok(rtt.samples >= 5 && rtt.srtt > 0 && rtt.srtt < 1000, JSON.stringify(rtt));
      const shown = await page.textContent('#link');
      assert.match(shown, new RegExp(`^${protocol.replace('.', '\\.')} \u00b7 \\d+(\\.\\d)? ms$`));
      console.log(`FIGURE the bar (${protocol}): "${shown}", ${JSON.stringify(rtt)}`);
      await page.close();
    }
  });
});
