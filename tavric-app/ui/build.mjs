#!/usr/bin/env node
// Bundles the host window's script with esbuild from the viewer's npm root:
//
//   node tavric-app/ui/build.mjs --out <dir> [--tests <dir>]
//
//   <dir>/host-ui.js            the page's script (one file, no imports left)
//   <tests>/host-logic.mjs      the page's DOM-free logic, for Node's test runner
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const npmRoot = resolve(here, '../../viewer');
const esbuild = createRequire(join(npmRoot, 'package.json'))('esbuild');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const out = arg('--out');
if (!out) {
  console.error('usage: node build.mjs --out <dir> [--tests <dir>]');
  process.exit(2);
}
const common = { bundle: true, target: 'es2022', nodePaths: [join(npmRoot, 'node_modules')], logLevel: 'warning', legalComments: 'none' };
await esbuild.build({ ...common, entryPoints: [join(here, 'src/host-ui.ts')], outfile: join(out, 'host-ui.js'), format: 'iife', minify: true });
const tests = arg('--tests');
if (tests) {
  await esbuild.build({ ...common, entryPoints: [join(here, 'src/host/logic.ts')], outfile: join(tests, 'host-logic.mjs'), format: 'esm', platform: 'node' });
}
