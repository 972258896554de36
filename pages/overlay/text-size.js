// The chat text size: the preset every new line of the message list takes.
// It sits below the features that add lines, so that none of them has to ask
// the settings for it.

export const FONT_PRESETS = Object.freeze({
  medium: Object.freeze({ message: '13px', input: '12px' }),
  large: Object.freeze({ message: '15px', input: '14px' }),
  small: Object.freeze({ message: '11px', input: '10px' }),
  xsmall: Object.freeze({ message: '10px', input: '9px' }),
});

// A Map rather than an object, so that names like "constructor" find nothing.
const PRESET_ALIASES = new Map([
  ['medium', 'medium'],
  ['md', 'medium'],
  ['default', 'medium'],
  ['large', 'large'],
  ['lg', 'large'],
  ['big', 'large'],
  ['small', 'small'],
  ['sm', 'small'],
  ['extrasmall', 'xsmall'],
  ['xsmall', 'xsmall'],
  ['xs', 'xsmall'],
]);

let currentFontPreset = 'medium';

export function getCurrentFontPreset() {
  return currentFontPreset;
}

export function isPresetKey(key) {
  return typeof key === 'string' && Object.hasOwn(FONT_PRESETS, key);
}

export function setCurrentFontPreset(key) {
  if (isPresetKey(key)) currentFontPreset = key;
}

// The size every new line of the message list takes.
export function currentMessageFontSize() {
  return FONT_PRESETS[currentFontPreset].message;
}

// Only whitespace is dropped, so "Extra small" finds a preset while a
// hyphenated "x-small" does not.
export function normalisePresetName(name) {
  if (typeof name !== 'string' || name === '') return null;
  return PRESET_ALIASES.get(name.toLowerCase().replace(/\s+/g, '')) ?? null;
}
