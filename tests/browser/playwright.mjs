// playwright-core for the browser tests, from the viewer's npm packages: the
// repository has one npm root (viewer/), installed by scripts/browser-deps.sh.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../viewer/package.json', import.meta.url));
export const { chromium } = require('playwright-core');
