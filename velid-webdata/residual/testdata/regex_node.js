// Answers the regex differential test as JavaScript's RegExp does: each input
// line is a JSON array [pattern, [subject, ...]]; each output line is "!" and
// the error for a pattern RegExp refuses, else one '1' (match) or '0' per
// subject. Patterns run with the `u` flag: texts are sequences of code points.
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [pattern, subjects] = JSON.parse(line);
  let re;
  try {
    re = new RegExp(pattern, 'u');
  } catch (e) {
    out.push('!' + String(e.message).replace(/\n/g, ' '));
    continue;
  }
  out.push(subjects.map((s) => (re.test(s) ? '1' : '0')).join(''));
}
process.stdout.write(out.join('\n') + '\n');
