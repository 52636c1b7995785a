// sdp-transform (npm, from viewer/'s node_modules) parsing and writing the
// offer sdp_bench reads, timed the way Google Benchmark does: batches grown
// until one takes half a second, then ns per operation. One JSON line.
// Usage: node sdp_transform_bench.mjs <offer.sdp>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const transform = createRequire(path.join(root, 'viewer/package.json'))('sdp-transform');
const offer = readFileSync(process.argv[2], 'utf8');

function time(op) {
  let sink = 0;
  for (let i = 0; i < 2000; ++i) sink += op() ? 1 : 0; // warm the JIT
  let n = 100;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) sink += op() ? 1 : 0;
    const ns = Number(process.hrtime.bigint() - t0);
    if (ns > 5e8 || n > 1e8) return { ns_per_op: ns / n, iterations: n, sink };
    n *= 2;
  }
}

const parsed = transform.parse(offer);
const out = {
  parse: time(() => transform.parse(offer)).ns_per_op,
  write: time(() => transform.write(parsed)).ns_per_op,
  parse_write: time(() => transform.write(transform.parse(offer))).ns_per_op,
  node: process.version,
};
console.log(JSON.stringify(out));
