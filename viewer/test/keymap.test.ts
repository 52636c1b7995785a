import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { EVDEV, HOST_KEYS, hostKey, MODIFIER_MASK, modsOf } from '../src/input/keymap.js';

const HEADER = '/usr/include/linux/input-event-codes.h';

function headerCodes(): Map<string, number> {
  const out = new Map<string, number>();
  for (const m of readFileSync(HEADER, 'utf8').matchAll(/^#define\s+(KEY_[A-Z0-9_]+)\s+(\d+)\b/gm)) out.set(m[1]!, Number(m[2]));
  return out;
}

// The header's name for each key, written out by hand from the two standards' key names.
const NAMES: Record<string, string> = {
  Escape: 'ESC', Minus: 'MINUS', Equal: 'EQUAL', Backspace: 'BACKSPACE', Tab: 'TAB',
  BracketLeft: 'LEFTBRACE', BracketRight: 'RIGHTBRACE', Enter: 'ENTER', ControlLeft: 'LEFTCTRL',
  Semicolon: 'SEMICOLON', Quote: 'APOSTROPHE', Backquote: 'GRAVE', ShiftLeft: 'LEFTSHIFT', Backslash: 'BACKSLASH',
  Comma: 'COMMA', Period: 'DOT', Slash: 'SLASH', ShiftRight: 'RIGHTSHIFT', NumpadMultiply: 'KPASTERISK',
  AltLeft: 'LEFTALT', Space: 'SPACE', CapsLock: 'CAPSLOCK', NumLock: 'NUMLOCK', ScrollLock: 'SCROLLLOCK',
  NumpadSubtract: 'KPMINUS', NumpadAdd: 'KPPLUS', NumpadDecimal: 'KPDOT', IntlBackslash: '102ND', IntlRo: 'RO',
  NumpadEnter: 'KPENTER', ControlRight: 'RIGHTCTRL', NumpadDivide: 'KPSLASH', PrintScreen: 'SYSRQ', AltRight: 'RIGHTALT',
  Home: 'HOME', ArrowUp: 'UP', PageUp: 'PAGEUP', ArrowLeft: 'LEFT', ArrowRight: 'RIGHT', End: 'END', ArrowDown: 'DOWN',
  PageDown: 'PAGEDOWN', Insert: 'INSERT', Delete: 'DELETE', NumpadEqual: 'KPEQUAL', Pause: 'PAUSE',
  NumpadComma: 'KPCOMMA', IntlYen: 'YEN', MetaLeft: 'LEFTMETA', MetaRight: 'RIGHTMETA', ContextMenu: 'COMPOSE',
};
function headerName(code: string): string {
  let m = /^Key([A-Z])$/.exec(code) ?? /^Digit([0-9])$/.exec(code) ?? /^(F[0-9]+)$/.exec(code);
  if (m) return `KEY_${m[1]}`;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `KEY_KP${m[1]}`;
  const n = NAMES[code];
  assert.ok(n, `no header name written down for ${code}`);
  return `KEY_${n}`;
}

// The keys of a US keyboard besides its modifiers (and Caps Lock, a lock the host takes from no key).
const US_KEYS = [
  'Escape', ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`), 'Backquote',
  ...'1234567890'.split('').map((d) => `Digit${d}`), 'Minus', 'Equal', 'Backspace', 'Tab',
  ...'QWERTYUIOPASDFGHJKLZXCVBNM'.split('').map((c) => `Key${c}`), 'BracketLeft', 'BracketRight', 'Backslash',
  'Semicolon', 'Quote', 'Enter', 'Comma', 'Period', 'Slash', 'Space',
  'Insert', 'Delete', 'Home', 'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight',
];

describe('key map', () => {
  test("every mapped key's number is the one Linux's header gives its name", () => {
    const codes = headerCodes();
    assert.ok(codes.get('KEY_A') === 30, 'the header reads');
    for (const [code, n] of Object.entries(EVDEV)) {
      const name = headerName(code);
      assert.equal(codes.get(name), n, `${code} is ${name}`);
    }
    assert.equal(new Set(Object.values(EVDEV)).size, Object.keys(EVDEV).length, 'no two keys share a number');
  });

  test('every key of a US keyboard but the modifiers reaches a key the host injects', () => {
    for (const code of US_KEYS) assert.ok(hostKey(code) !== null, `${code} is injected`);
    assert.equal(new Set(US_KEYS.map(hostKey)).size, US_KEYS.length);
    // The host's table, as it lists it: 74 keys in 1..111.
    assert.equal(HOST_KEYS.size, 74);
    for (const n of HOST_KEYS) assert.ok(n >= 1 && n <= 111);
  });

  test('modifiers travel only as masks 1, 4, 8 and 64', () => {
    for (const code of Object.keys(MODIFIER_MASK)) assert.equal(hostKey(code), null, `${code} is never a key`);
    const cases: Array<[Partial<Record<'shiftKey' | 'ctrlKey' | 'altKey' | 'metaKey', boolean>>, number]> = [
      [{}, 0],
      [{ shiftKey: true }, 1],
      [{ ctrlKey: true }, 4],
      [{ altKey: true }, 8],
      [{ metaKey: true }, 64],
      [{ shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }, 77],
    ];
    for (const [flags, want] of cases) {
      assert.equal(modsOf({ shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...flags }), want);
    }
    assert.deepEqual(new Set(Object.values(MODIFIER_MASK)), new Set([1, 4, 8, 64]));
  });

  test('keys the host lacks are not offered to it', () => {
    for (const code of ['Numpad5', 'NumpadEnter', 'CapsLock', 'IntlYen', 'PrintScreen', 'F13', 'Unidentified', '']) {
      assert.equal(hostKey(code), null, code);
    }
  });
});
