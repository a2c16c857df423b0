// The committed bundle of the web page is what its sources build to, so the page that
// people open from disk is the page the sources describe.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { need, repoRoot, tempDir } from '../harness/wsconsole.mjs';

await need('esbuild');

test('web/dist matches a fresh build of web/src', () => {
  const out = tempDir('wsc-bundle-');
  try {
    execFileSync(process.execPath, [path.join(repoRoot, 'web/build.mjs'), out], { stdio: 'inherit' });
    const committed = path.join(repoRoot, 'web/dist');
    assert.deepEqual(fs.readdirSync(out).sort(), fs.readdirSync(committed).sort());
    for (const name of fs.readdirSync(out)) {
      assert.ok(fs.readFileSync(path.join(out, name)).equals(fs.readFileSync(path.join(committed, name))),
        `${name} is stale: run "npm run build:web" and commit web/dist`);
    }
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
