// Display settings: chat text size, the window size lock, the transparent
// chat body, times on lines and the overlay's opacity (and the one it fades
// to while idle), kept in local storage so they survive restarts; and the
// rows that choose the chords of the two hotkeys.

import { chordFromEvent, chordText } from './chords.js';
import { getCurrentWindow } from './host.js';
import { catchHotkeyReports, changeHotkey, currentChord, hotkeyNotice, onHotkeyChange, resetHotkey } from './hotkeys.js';
import { FONT_PRESETS, getCurrentFontPreset, isPresetKey, normalisePresetName, setCurrentFontPreset } from './text-size.js';

const FONT_SIZE_KEY = 'orvane_overlay_font_size';
const RESIZE_LOCK_KEY = 'orvane_overlay_resize_lock';
const TRANSPARENT_KEY = 'orvane_overlay_transparent';
const OPACITY_KEY = 'orvane_overlay_opacity';
const IDLE_OPACITY_KEY = 'orvane_overlay_idle_opacity';
const LINE_TIMES_KEY = 'orvane_overlay_line_times';
const OPACITY_MIN = 20;
const OPACITY_MAX = 100;

const LOCKED_TEXT_COLOR = '#e5e7eb';
const UNLOCKED_TEXT_COLOR = '#9ca3af';

let composerInput = null;

function pillPreset(pill) {
  const name = pill.hasAttribute('data-font-size') ? pill.getAttribute('data-font-size') : pill.textContent;
  return normalisePresetName(name);
}

// Setting `checked` from script raises no change event, so restoring the
// transparent state here is not mistaken for a player's choice.
export function loadStoredSettings() {
  try {
    const storedPreset = normalisePresetName(localStorage.getItem(FONT_SIZE_KEY));
    if (storedPreset) setCurrentFontPreset(storedPreset);

    const storedLock = localStorage.getItem(RESIZE_LOCK_KEY);
    const lockCheckbox = document.getElementById('setting-lock-window');
    if (lockCheckbox) lockCheckbox.checked = storedLock === '1';

    const storedTransparent = localStorage.getItem(TRANSPARENT_KEY);
    const transparentCheckbox = document.getElementById('overlay-transparent-checkbox');
    if (transparentCheckbox) transparentCheckbox.checked = storedTransparent === '1';
  } catch (err) {
    console.error('[overlay] failed to load settings:', err);
  }
}

export function applyFontPreset(key) {
  if (!isPresetKey(key)) {
    console.warn('Unknown font size key:', key);
    return;
  }
  setCurrentFontPreset(key);
  const preset = FONT_PRESETS[key];

  try {
    localStorage.setItem(FONT_SIZE_KEY, key);
  } catch (err) {
    console.error('[overlay] failed to persist font size:', err);
  }

  for (const row of document.querySelectorAll('.msg-row')) row.style.fontSize = preset.message;
  if (composerInput) composerInput.style.fontSize = preset.input;

  for (const pill of document.querySelectorAll('.overlay-settings-pill')) {
    pill.classList.toggle('is-active', pillPreset(pill) === key);
  }
}

// The pills' short names ("md", "lg", ...) are rewritten to the canonical keys
// so that the markup and the stored value speak the same names.
export function wireFontPills(input) {
  composerInput = input ?? null;
  const pills = document.querySelectorAll('.overlay-settings-pill');
  if (pills.length === 0) return;
  for (const pill of pills) {
    const key = pillPreset(pill);
    if (!key) continue;
    pill.setAttribute('data-font-size', key);
    pill.addEventListener('click', (event) => {
      event.preventDefault();
      applyFontPreset(key);
    });
  }
  applyFontPreset(getCurrentFontPreset());
}

// Changes the look at once and then asks the host; the look and the stored
// value stay even when the host refuses, so the player sees what was chosen.
export async function applySizeLock(locked) {
  const value = locked ? '1' : '0';
  try {
    localStorage.setItem(RESIZE_LOCK_KEY, value);
  } catch (err) {
    console.error('[overlay] failed to persist resize lock:', err);
  }

  try {
    if (document.querySelector('.overlay-resize-handle')) document.body.setAttribute('data-resize-locked', value);
    const text = document.querySelector('.overlay-settings-toggle-text');
    if (text) text.style.color = locked ? LOCKED_TEXT_COLOR : UNLOCKED_TEXT_COLOR;

    await getCurrentWindow().setResizable(!locked);
  } catch (err) {
    console.error('overlay resize lock error:', err);
  }
}

export function wireSizeLock() {
  const toggle = document.querySelector('.overlay-settings-toggle');
  if (!toggle) return;
  const checkbox = toggle.querySelector('input[type="checkbox"]');
  if (!checkbox) return;

  void applySizeLock(checkbox.checked);

  toggle.addEventListener('click', (event) => {
    // The label's own activation would toggle the checkbox a second time and
    // send a click with the checkbox as target; both are taken over here.
    if (event.target === checkbox) return;
    event.preventDefault();
    checkbox.checked = !checkbox.checked;
    void applySizeLock(checkbox.checked);
  });
}

export function wireTransparentBody() {
  const checkbox = document.getElementById('overlay-transparent-checkbox');
  if (!checkbox) return;
  const store = () => {
    try {
      localStorage.setItem(TRANSPARENT_KEY, checkbox.checked ? '1' : '0');
    } catch (err) {
      console.error('[overlay] failed to save transparent setting:', err);
    }
  };
  store();
  checkbox.addEventListener('change', store);
}

// Times before every line (body[data-line-times], read by the sheet); off,
// a line shows its time while the pointer is on it.
export function wireLineTimes() {
  const checkbox = document.getElementById('setting-line-times');
  const apply = (on) => {
    if (on) document.body.dataset.lineTimes = '1';
    else delete document.body.dataset.lineTimes;
  };
  let stored = false;
  try {
    stored = localStorage.getItem(LINE_TIMES_KEY) === '1';
  } catch (err) {
    console.error('[overlay] failed to load the times setting:', err);
  }
  apply(stored);
  if (!checkbox) return;
  checkbox.checked = stored;
  checkbox.addEventListener('change', () => {
    apply(checkbox.checked);
    try {
      localStorage.setItem(LINE_TIMES_KEY, checkbox.checked ? '1' : '0');
    } catch (err) {
      console.error('[overlay] failed to persist the times setting:', err);
    }
  });
}

// A stored or chosen percentage, or null when it is not one in range.
export function parseOpacity(value) {
  if (value === null || value === undefined || String(value).trim() === '') return null;
  const number = Number(value);
  if (!Number.isInteger(number) || number < OPACITY_MIN || number > OPACITY_MAX) return null;
  return number;
}

function readOpacity(key) {
  try {
    return parseOpacity(localStorage.getItem(key)) ?? OPACITY_MAX;
  } catch (err) {
    console.error('[overlay] failed to load opacity:', err);
    return OPACITY_MAX;
  }
}

// The sheet fades the shell to the idle opacity a few seconds after the
// player looks away, never above the opacity itself, and back at once.
function applyOpacity(opacity, idleOpacity) {
  const root = document.documentElement.style;
  root.setProperty('--overlay-opacity', String(opacity / 100));
  root.setProperty('--overlay-idle-opacity', String(Math.min(opacity, idleOpacity) / 100));
}

export function wireOpacity() {
  const rows = [
    { input: document.getElementById('setting-opacity'), output: document.getElementById('setting-opacity-value'), key: OPACITY_KEY },
    { input: document.getElementById('setting-idle-opacity'), output: document.getElementById('setting-idle-opacity-value'), key: IDLE_OPACITY_KEY },
  ];
  const values = rows.map((row) => readOpacity(row.key));
  applyOpacity(values[0], values[1]);
  rows.forEach((row, index) => {
    if (!row.input) return;
    row.input.value = String(values[index]);
    if (row.output) row.output.textContent = `${values[index]} %`;
    row.input.addEventListener('input', () => {
      const chosen = parseOpacity(row.input.value);
      if (chosen === null) return;
      values[index] = chosen;
      if (row.output) row.output.textContent = `${chosen} %`;
      applyOpacity(values[0], values[1]);
      try {
        localStorage.setItem(row.key, String(chosen));
      } catch (err) {
        console.error('[overlay] failed to persist opacity:', err);
      }
    });
  });
}

// ---- Hotkeys ----

const CAPTURE_PROMPT = 'Press keys…';
let capturing = null;

function showChord(row) {
  row.button.textContent = chordText(currentChord(row.which));
  row.button.removeAttribute('aria-pressed');
}

function say(row, text) {
  if (row.status) row.status.textContent = text;
}

async function choose(row, change) {
  row.button.disabled = true;
  if (row.reset) row.reset.disabled = true;
  try {
    const outcome = await change();
    say(row, outcome.ok ? '' : outcome.text);
  } finally {
    row.button.disabled = false;
    if (row.reset) row.reset.disabled = false;
    showChord(row);
  }
}

function stopCapture() {
  if (!capturing) return null;
  const row = capturing;
  capturing = null;
  catchHotkeyReports(null);
  document.removeEventListener('keydown', onCaptureKey, true);
  document.removeEventListener('mousedown', onCaptureAway, true);
  window.removeEventListener('blur', onCaptureAway);
  showChord(row);
  return row;
}

// A press elsewhere, or the window losing the keyboard, gives up waiting, so
// that the next key typed is not taken for a chord.
function onCaptureAway(event) {
  if (event.type === 'mousedown' && capturing?.button.contains(event.target)) return;
  stopCapture();
}

// Caught on the way down, before any other key handler of the page sees it:
// while a chord is being caught, keys mean nothing else.
function onCaptureKey(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
  const caught = chordFromEvent(event);
  if (caught.waiting) return;
  const row = stopCapture();
  if (!row || caught.cancel) return;
  if (caught.unknown) {
    say(row, "That key can't be part of a hotkey");
    return;
  }
  void choose(row, () => changeHotkey(row.which, caught.chord));
}

// A chord the host holds (either key's) comes as that key's report, never as
// a key press: it is the chord caught. Its own key's chord changes nothing;
// the other key's is refused as taken, as it would be typed.
function onCaughtHotkey(which, report) {
  if (report !== null && typeof report === 'object' && Object.hasOwn(report, 'state') && report.state !== 'Pressed') return;
  const row = stopCapture();
  if (!row) return;
  void choose(row, () => changeHotkey(row.which, currentChord(which)));
}

function startCapture(row) {
  const previous = stopCapture();
  // A second click on the same button gives up waiting.
  if (previous === row) return;
  capturing = row;
  say(row, '');
  row.button.textContent = CAPTURE_PROMPT;
  row.button.setAttribute('aria-pressed', 'true');
  document.addEventListener('keydown', onCaptureKey, true);
  document.addEventListener('mousedown', onCaptureAway, true);
  window.addEventListener('blur', onCaptureAway);
  catchHotkeyReports(onCaughtHotkey);
}

// The show/hide key and glance key rows: each button shows its key's chord
// and, clicked, waits for the next chord; Reset gives the key its own chord
// back. What the host does at start-up (a stored chord it refused) shows in
// the row too.
export function wireHotkeyRows() {
  const rows = [
    { which: 'toggle', id: 'setting-hotkey' },
    { which: 'glance', id: 'setting-glance-hotkey' },
  ]
    .map(({ which, id }) => ({
      which,
      button: document.getElementById(id),
      reset: document.getElementById(`${id}-reset`),
      status: document.getElementById(`${id}-status`),
    }))
    .filter((row) => row.button);
  for (const row of rows) {
    showChord(row);
    row.button.addEventListener('click', (event) => {
      event.preventDefault();
      startCapture(row);
    });
    row.reset?.addEventListener('click', (event) => {
      event.preventDefault();
      stopCapture();
      void choose(row, () => resetHotkey(row.which));
    });
  }
  onHotkeyChange((which) => {
    const row = rows.find((candidate) => candidate.which === which);
    if (!row) return;
    if (capturing !== row) showChord(row);
    say(row, hotkeyNotice(which));
  });
}
