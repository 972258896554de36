// Key chords of the overlay's hotkeys as the player sees them ("Ctrl+Shift+X"):
// caught from a key event, read back from storage, and checked against the
// chords that would break typing or the system. The host parses and checks
// every chord again; these checks only keep the player from losing keys they
// need elsewhere.

const MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Super'];

// The names a stored chord may give its modifiers.
const MODIFIER_NAMES = new Map([
  ['ctrl', 'Ctrl'],
  ['control', 'Ctrl'],
  ['alt', 'Alt'],
  ['shift', 'Shift'],
  ['super', 'Super'],
  ['win', 'Super'],
  ['meta', 'Super'],
]);

// Named keys by the browser's key code; the names are also what the host
// reads. Letters and digits are handled on their own.
const NAMED_KEYS = new Map([
  ['Space', 'Space'],
  ['Tab', 'Tab'],
  ['Enter', 'Enter'],
  ['Backspace', 'Backspace'],
  ['Delete', 'Delete'],
  ['Insert', 'Insert'],
  ['Home', 'Home'],
  ['End', 'End'],
  ['PageUp', 'PageUp'],
  ['PageDown', 'PageDown'],
  ['ArrowUp', 'Up'],
  ['ArrowDown', 'Down'],
  ['ArrowLeft', 'Left'],
  ['ArrowRight', 'Right'],
  ['Minus', 'Minus'],
  ['Equal', 'Equal'],
  ['Comma', 'Comma'],
  ['Period', 'Period'],
  ['Slash', 'Slash'],
  ['Semicolon', 'Semicolon'],
  ['Quote', 'Quote'],
  ['BracketLeft', 'BracketLeft'],
  ['BracketRight', 'BracketRight'],
  ['Backslash', 'Backslash'],
  ['Backquote', 'Backquote'],
  ['NumpadAdd', 'NumpadAdd'],
  ['NumpadSubtract', 'NumpadSubtract'],
  ['NumpadMultiply', 'NumpadMultiply'],
  ['NumpadDivide', 'NumpadDivide'],
  ['NumpadDecimal', 'NumpadDecimal'],
  ['PrintScreen', 'PrintScreen'],
  ['Pause', 'Pause'],
]);

// Keys that type something: with Shift alone they are the player's capitals
// and punctuation.
const TYPING_KEYS = new Set([
  'Space',
  'Minus',
  'Equal',
  'Comma',
  'Period',
  'Slash',
  'Semicolon',
  'Quote',
  'BracketLeft',
  'BracketRight',
  'Backslash',
  'Backquote',
  'NumpadAdd',
  'NumpadSubtract',
  'NumpadMultiply',
  'NumpadDivide',
  'NumpadDecimal',
]);

// Ctrl with these is copy, paste, cut, select all and undo in every text field.
const EDITING_KEYS = new Set(['C', 'V', 'X', 'A', 'Z']);

// Keys pressed on their own while a chord is being caught: the chord is not
// complete yet.
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS', 'Super', 'Hyper', 'AltGraph', 'CapsLock', 'NumLock', 'Fn']);

const isWindows = () => typeof navigator !== 'undefined' && /Windows/.test(navigator.userAgent);

// The key's canonical name, from any of the spellings a chord may hold.
const KEY_NAMES = new Map();
for (const name of NAMED_KEYS.values()) KEY_NAMES.set(name.toLowerCase(), name);
for (let n = 1; n <= 24; n += 1) KEY_NAMES.set(`f${n}`, `F${n}`);
for (let n = 0; n <= 9; n += 1) KEY_NAMES.set(`numpad${n}`, `Numpad${n}`);

function keyName(token) {
  if (/^[a-z0-9]$/i.test(token)) return token.toUpperCase();
  return KEY_NAMES.get(token.toLowerCase()) ?? null;
}

function isTypingKey(key) {
  return /^[A-Z0-9]$/.test(key) || /^Numpad[0-9]$/.test(key) || TYPING_KEYS.has(key);
}

// A chord is { modifiers: Set of 'Ctrl' | 'Alt' | 'Shift' | 'Super', key }.
export function chordText(chord) {
  const parts = MODIFIERS.filter((name) => chord.modifiers.has(name)).map((name) =>
    name === 'Super' && isWindows() ? 'Win' : name,
  );
  return [...parts, chord.key].join('+');
}

// A stored or written chord ("Ctrl+Shift+X", "CommandOrControl+Shift+X"), or
// null when it is not one: modifiers first, each once, then one known key.
export function parseChord(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length > 64) return null;
  const tokens = text.split('+').map((token) => token.trim());
  const modifiers = new Set();
  for (const token of tokens.slice(0, -1)) {
    const lower = token.toLowerCase();
    const name = MODIFIER_NAMES.get(lower) ?? (/^(command|cmd)(or)?(control|ctrl)$/.test(lower) ? 'Ctrl' : null);
    if (!name || modifiers.has(name)) return null;
    modifiers.add(name);
  }
  const key = keyName(tokens.at(-1));
  if (!key) return null;
  return { modifiers, key };
}

export const sameChord = (a, b) =>
  a !== null && b !== null && a.key === b.key && a.modifiers.size === b.modifiers.size && [...a.modifiers].every((m) => b.modifiers.has(m));

// What a key press while a chord is being caught means:
//   { cancel: true }           Escape: the player changed their mind
//   { waiting: true }          a modifier alone, the chord is not done yet
//   { chord }                  the chord
//   { unknown: true }          a key no hotkey can use
export function chordFromEvent(event) {
  if (event.key === 'Escape' || event.code === 'Escape') return { cancel: true };
  if (MODIFIER_KEYS.has(event.key)) return { waiting: true };
  const modifiers = new Set();
  if (event.ctrlKey) modifiers.add('Ctrl');
  if (event.altKey) modifiers.add('Alt');
  if (event.shiftKey) modifiers.add('Shift');
  if (event.metaKey) modifiers.add('Super');
  // The letter the key types on the player's layout, where it types one; the
  // key's place on the keyboard otherwise (Shift turns a digit into a sign).
  let key = null;
  if (/^[a-z]$/i.test(event.key ?? '')) key = event.key.toUpperCase();
  else if (/^Key[A-Z]$/.test(event.code)) key = event.code.slice(3);
  else if (/^Digit[0-9]$/.test(event.code)) key = event.code.slice(5);
  else if (/^Numpad[0-9]$/.test(event.code) || /^F([1-9]|1[0-9]|2[0-4])$/.test(event.code)) key = event.code;
  else key = NAMED_KEYS.get(event.code) ?? null;
  if (!key) return { unknown: true };
  return { chord: { modifiers, key } };
}

// Why the settings will not take a chord, as the row says it; null when they
// will. The host may still refuse it (another program holding it).
export function chordRefusal(chord) {
  const text = chordText(chord);
  const { modifiers, key } = chord;
  const only = (...names) => modifiers.size === names.length && names.every((name) => modifiers.has(name));
  if (modifiers.size === 0) return 'Hold Ctrl, Alt, Shift or Win with the key';
  if (only('Shift') && isTypingKey(key)) return `${text} types a character; add Ctrl, Alt or Win`;
  if (modifiers.has('Ctrl') && modifiers.has('Alt')) return `${text} is AltGr on many keyboards; pick another chord`;
  if (only('Alt') && key === 'F4') return `${text} closes windows; pick another chord`;
  if (only('Ctrl') && EDITING_KEYS.has(key)) return `${text} is needed for editing text; pick another chord`;
  return null;
}
