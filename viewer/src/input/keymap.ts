// Keyboard codes: the browser's `KeyboardEvent.code` (the physical key, the
// same whatever layout the person types with) to the Linux evdev key numbers
// the host reads, and the modifier keys to the XKB masks of "mods".
//
// The host injects only the keys of its own table (HOST_KEYS); the rest are
// mapped here all the same so the numbering stays whole, and the capture types
// their character as text instead.

/** `KeyboardEvent.code` → evdev key number (linux/input-event-codes.h). */
export const EVDEV: Readonly<Record<string, number>> = {
  Escape: 1,
  Digit1: 2,
  Digit2: 3,
  Digit3: 4,
  Digit4: 5,
  Digit5: 6,
  Digit6: 7,
  Digit7: 8,
  Digit8: 9,
  Digit9: 10,
  Digit0: 11,
  Minus: 12,
  Equal: 13,
  Backspace: 14,
  Tab: 15,
  KeyQ: 16,
  KeyW: 17,
  KeyE: 18,
  KeyR: 19,
  KeyT: 20,
  KeyY: 21,
  KeyU: 22,
  KeyI: 23,
  KeyO: 24,
  KeyP: 25,
  BracketLeft: 26,
  BracketRight: 27,
  Enter: 28,
  ControlLeft: 29,
  KeyA: 30,
  KeyS: 31,
  KeyD: 32,
  KeyF: 33,
  KeyG: 34,
  KeyH: 35,
  KeyJ: 36,
  KeyK: 37,
  KeyL: 38,
  Semicolon: 39,
  Quote: 40,
  Backquote: 41,
  ShiftLeft: 42,
  Backslash: 43,
  KeyZ: 44,
  KeyX: 45,
  KeyC: 46,
  KeyV: 47,
  KeyB: 48,
  KeyN: 49,
  KeyM: 50,
  Comma: 51,
  Period: 52,
  Slash: 53,
  ShiftRight: 54,
  NumpadMultiply: 55,
  AltLeft: 56,
  Space: 57,
  CapsLock: 58,
  F1: 59,
  F2: 60,
  F3: 61,
  F4: 62,
  F5: 63,
  F6: 64,
  F7: 65,
  F8: 66,
  F9: 67,
  F10: 68,
  NumLock: 69,
  ScrollLock: 70,
  Numpad7: 71,
  Numpad8: 72,
  Numpad9: 73,
  NumpadSubtract: 74,
  Numpad4: 75,
  Numpad5: 76,
  Numpad6: 77,
  NumpadAdd: 78,
  Numpad1: 79,
  Numpad2: 80,
  Numpad3: 81,
  Numpad0: 82,
  NumpadDecimal: 83,
  IntlBackslash: 86,
  F11: 87,
  F12: 88,
  IntlRo: 89,
  NumpadEnter: 96,
  ControlRight: 97,
  NumpadDivide: 98,
  PrintScreen: 99,
  AltRight: 100,
  Home: 102,
  ArrowUp: 103,
  PageUp: 104,
  ArrowLeft: 105,
  ArrowRight: 106,
  End: 107,
  ArrowDown: 108,
  PageDown: 109,
  Insert: 110,
  Delete: 111,
  NumpadEqual: 117,
  Pause: 119,
  NumpadComma: 121,
  IntlYen: 124,
  MetaLeft: 125,
  MetaRight: 126,
  ContextMenu: 127,
};

/**
 * The evdev keys the host turns into Mac keys: 1 to 111 less the modifiers,
 * Caps Lock, the keypad, the Japanese keys and the system keys.
 */
export const HOST_KEYS: ReadonlySet<number> = new Set([
  ...range(1, 28),
  ...range(30, 41),
  ...range(43, 53),
  57,
  ...range(59, 68),
  87,
  88,
  ...range(102, 111),
]);

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}

/** XKB modifier masks, as "mods" carries them. */
export const MOD_SHIFT = 1;
export const MOD_CONTROL = 4;
export const MOD_ALT = 8;
export const MOD_LOGO = 64;

/** The modifier keys: they travel only as "mods", never as "key". */
export const MODIFIER_MASK: Readonly<Record<string, number>> = {
  ShiftLeft: MOD_SHIFT,
  ShiftRight: MOD_SHIFT,
  ControlLeft: MOD_CONTROL,
  ControlRight: MOD_CONTROL,
  AltLeft: MOD_ALT,
  AltRight: MOD_ALT,
  MetaLeft: MOD_LOGO,
  MetaRight: MOD_LOGO,
  OSLeft: MOD_LOGO,
  OSRight: MOD_LOGO,
};

/** The "mods" mask of an event's modifier flags. */
export function modsOf(e: { shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): number {
  return (e.shiftKey ? MOD_SHIFT : 0) | (e.ctrlKey ? MOD_CONTROL : 0) | (e.altKey ? MOD_ALT : 0) | (e.metaKey ? MOD_LOGO : 0);
}

/** The evdev number the host injects for a key, or null (a modifier, or a key the host lacks). */
export function hostKey(code: string): number | null {
  if (code in MODIFIER_MASK) return null;
  const n = EVDEV[code];
  return n !== undefined && HOST_KEYS.has(n) ? n : null;
}
