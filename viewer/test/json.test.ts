import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { parseJson } from '../src/wire/json.js';

describe('parseJson', () => {
  test('values, with integers beyond 2^53 kept exact', () => {
    const cases: Array<[string, unknown]> = [
      ['{"a":[1,-2,3.5,1e3,true,false,null,"x\\u00e9\\n"]}', { a: [1, -2, 3.5, 1000, true, false, null, 'xé\n'] }],
      ['18446744073709551615', 18446744073709551615n],
      ['9007199254740991', 9007199254740991],
      ['9007199254740993', 9007199254740993n],
      ['-9007199254740993', -9007199254740993n],
      [' "\\"\\\\\\/" ', '"\\/'],
    ];
    for (const [text, want] of cases) {
      const r = parseJson(text);
      assert.ok(r.ok, text);
      assert.deepEqual(JSON.parse(JSON.stringify(r.value, (_k, v) => (typeof v === 'bigint' ? `${v}n` : v))), JSON.parse(JSON.stringify(want, (_k, v) => (typeof v === 'bigint' ? `${v}n` : v))), text);
    }
  });

  test('refuses what JSON.parse would take silently, and what it refuses', () => {
    for (const text of ['{"a":1,"a":2}', '{"a":1} x', '01', '[1,]', '{"a":1,}', '"\u0001"', '"abc', '', 'nul', '1.', '.5', '"\\x"', '[' .repeat(100) + ']'.repeat(100)]) {
      assert.equal(parseJson(text).ok, false, JSON.stringify(text));
    }
  });
});
