// The overlay's two system-wide hotkeys, the show/hide key and the glance key:
// which chord each one is, held by the host, remembered, and moved to another
// chord when the player picks one. A chord is only ever moved all at once:
// the host lets go of the old one once it holds the new one, and anything
// refused leaves the old chord in force.

import { chordRefusal, chordText, parseChord, sameChord } from './chords.js';
import { appendSystemLine } from './message-list.js';
import { rebindShortcut, registerShortcuts, shortcutRefusal, unregisterAllShortcuts } from './host.js';

const BINDINGS = [
  {
    which: 'toggle',
    name: 'show/hide key',
    storeKey: 'orvane_overlay_hotkey',
    fallback: parseChord('Ctrl+Shift+X'),
    // How the show/hide key has always been asked of the host.
    fallbackAccelerator: 'CommandOrControl+Shift+X',
  },
  {
    which: 'glance',
    name: 'glance key',
    storeKey: 'orvane_overlay_glance_hotkey',
    fallback: parseChord('Ctrl+Shift+Z'),
    fallbackAccelerator: 'Ctrl+Shift+Z',
  },
].map((binding) => ({
  ...binding,
  // The chord in force (shown in the settings), whether the host holds it,
  // what the row says about it, and where a report of it goes.
  chord: binding.fallback,
  held: false,
  notice: '',
  handler: null,
  // Changes of one key run one after the other.
  queue: Promise.resolve(),
}));

const byWhich = new Map(BINDINGS.map((binding) => [binding.which, binding]));
const listeners = new Set();
let unloadHandlerInstalled = false;
// While the settings wait for a chord, the chords the host holds never reach
// the page as key presses: the host takes them first. Their reports go to
// the settings then (`catcher(which, report)`), not to the keys' actions.
let catcher = null;

function binding(which) {
  const found = byWhich.get(which);
  if (!found) throw new Error(`no hotkey "${which}"`);
  return found;
}

const otherOf = (b) => BINDINGS.find((candidate) => candidate !== b);

export const defaultChord = (which) => binding(which).fallback;
export const currentChord = (which) => binding(which).chord;
export const hotkeyNotice = (which) => binding(which).notice;

// The key's name in the console texts ("Cmd/Ctrl+Shift+X" while it is the
// show/hide key's own chord).
export function hotkeyLogName(which) {
  const b = binding(which);
  if (b.which === 'toggle' && sameChord(b.chord, b.fallback)) return 'Cmd/Ctrl+Shift+X';
  return chordText(b.chord);
}

// Called with the key's name after every change of its chord or notice.
export function onHotkeyChange(listener) {
  listeners.add(listener);
}

// `catch(which, report)` hears the reports of both keys instead of their
// actions until it is given back with null.
export function catchHotkeyReports(handler) {
  catcher = handler ?? null;
}

// What the host calls with each report of the key: its action, or the
// catcher while one waits.
function dispatcher(b) {
  return (report) => {
    if (catcher) return catcher(b.which, report);
    return b.handler?.(report);
  };
}

function changed(b) {
  for (const listener of listeners) listener(b.which);
}

function accelerator(b, chord) {
  return sameChord(chord, b.fallback) ? b.fallbackAccelerator : chordText(chord);
}

function remember(b, chord) {
  try {
    if (sameChord(chord, b.fallback)) localStorage.removeItem(b.storeKey);
    else localStorage.setItem(b.storeKey, chordText(chord));
  } catch (err) {
    console.error('[overlay] failed to persist hotkey:', err);
  }
}

function readStored(b) {
  try {
    return localStorage.getItem(b.storeKey);
  } catch (err) {
    console.error('[overlay] failed to load hotkey:', err);
    return null;
  }
}

// The row's text for a chord the host refused.
function refusalText(text, error) {
  switch (shortcutRefusal(error)) {
    case 'taken':
      return `${text} is used by another program`;
    case 'in-use':
      return `${text} is already one of the overlay's keys`;
    case 'invalid':
      return `${text} can't be a hotkey`;
    default:
      return `${text} could not be set`;
  }
}

function enqueue(b, work) {
  const run = b.queue.then(work);
  b.queue = run.catch(() => {});
  return run;
}

function installUnloadHandler() {
  if (unloadHandlerInstalled) return;
  unloadHandlerInstalled = true;
  // The hotkeys outlive the page in the host; release them when the page goes
  // (exit, or the profile page), so the next load can take them again.
  window.addEventListener('beforeunload', () => {
    unregisterAllShortcuts().catch((err) => {
      console.error('[overlay] unregisterAllShortcuts failed:', err);
    });
  });
}

// The chord the player chose last, or the key's own when there is none or
// it cannot be one (then `dropped` holds what was stored).
function storedChoice(b) {
  const stored = readStored(b);
  if (stored === null) return { chord: b.fallback, dropped: null };
  const chord = parseChord(stored);
  // The key registered first takes its chord; the other may not take the same.
  const other = otherOf(b);
  const unusable = chord === null || chordRefusal(chord) !== null || (other.held && sameChord(chord, other.chord));
  return unusable ? { chord: b.fallback, dropped: stored } : { chord, dropped: null };
}

// The chord that start-up is about to register for the key.
export function startChordText(which) {
  const b = binding(which);
  const { chord } = storedChoice(b);
  return b.which === 'toggle' && sameChord(chord, b.fallback) ? 'Cmd/Ctrl+Shift+X' : chordText(chord);
}

function fallBack(b, line) {
  b.notice = line;
  appendSystemLine(line, 'warning');
  remember(b, b.fallback);
}

// Start-up: registers the key with the player's chord, or with its own when
// that one cannot be had (saying so). Rejects, with no key held, when the
// host refuses its own chord too.
export function registerHotkey(which, handler) {
  const b = binding(which);
  b.handler = handler;
  return enqueue(b, async () => {
    const { chord, dropped } = storedChoice(b);
    const own = chordText(b.fallback);
    if (dropped !== null) {
      const shown = dropped.length > 40 ? `${dropped.slice(0, 40)}…` : dropped;
      fallBack(b, `"${shown}" can't be the ${b.name}, so it is ${own} again.`);
    }
    if (!sameChord(chord, b.fallback)) {
      try {
        await registerShortcuts([accelerator(b, chord)], dispatcher(b));
        b.chord = chord;
        b.held = true;
        installUnloadHandler();
        changed(b);
        return;
      } catch (err) {
        console.error('[overlay] stored hotkey refused:', err);
        fallBack(b, `${refusalText(chordText(chord), err)}, so the ${b.name} is ${own} again.`);
      }
    }
    b.chord = b.fallback;
    changed(b);
    await registerShortcuts([b.fallbackAccelerator], dispatcher(b));
    b.held = true;
    installUnloadHandler();
  });
}

// Moves the key to `chord` when the settings and the host take it. Resolves
// { ok: true } or { ok: false, text } with what the row should say; the old
// chord stays in force on any refusal.
export function changeHotkey(which, chord) {
  const b = binding(which);
  return enqueue(b, async () => {
    const text = chordText(chord);
    const refusal = chordRefusal(chord);
    if (refusal) return { ok: false, text: refusal };
    const other = otherOf(b);
    if (sameChord(chord, other.chord)) return { ok: false, text: `${text} is already the ${other.name}` };
    try {
      if (b.held) {
        if (!sameChord(chord, b.chord)) await rebindShortcut(accelerator(b, b.chord), accelerator(b, chord));
      } else {
        if (!b.handler) throw new Error('the hotkeys are not registered yet');
        await registerShortcuts([accelerator(b, chord)], dispatcher(b));
        b.held = true;
        installUnloadHandler();
      }
    } catch (err) {
      console.error('[overlay] hotkey change failed:', err);
      return { ok: false, text: refusalText(text, err) };
    }
    b.chord = chord;
    b.notice = '';
    remember(b, chord);
    changed(b);
    return { ok: true };
  });
}

export function resetHotkey(which) {
  return changeHotkey(which, binding(which).fallback);
}
