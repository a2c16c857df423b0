// Bundles the page's script and styles into dist/, which is committed so that the page
// works offline and opened straight from disk. Usage: node web/build.mjs [OUTDIR]
import * as esbuild from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outdir = process.argv[2] ? path.resolve(process.argv[2]) : path.join(here, 'dist');

await esbuild.build({
  entryPoints: { wsconsole: path.join(here, 'src/main.js') },
  outdir,
  bundle: true,
  // A classic script: pages opened from disk may not load modules.
  format: 'iife',
  target: ['es2020'],
  minify: true,
  legalComments: 'eof',
  logLevel: 'warning',
});
