// When the overlay lets its webview give memory back. Every line that leaves
// the list leaves garbage behind (its message's row and the answers that
// brought it), and WebKit's collector reaches what has lived a while only in
// a full collection, which a page as small as this one seldom gets: over an
// evening its web process grew with the lines it had shown. The page knows
// the quiet moments, so it asks the host for a collection at them, once at
// least a hundred lines came since the last: when the overlay is hidden, when
// lines have stopped arriving for a while, and after every so many lines
// while the player is not at the overlay. While nothing
// arrives nothing is asked, and no timer runs.
//
// A collection holds the page still for some milliseconds; a busy channel
// (five lines a second) gets one every few minutes.

import { releaseMemory } from './host.js';
import { isIdle } from './idle.js';

// Lines stopped arriving this long ago, and at least QUIET_LINES came since
// the last collection.
const QUIET_MS = 10000;
const QUIET_LINES = 100;
// This many lines since the last collection while the player is not at the
// overlay (hidden, glance mode, or another window in front), or twice as
// many whatever the player does.
const EVERY_LINES = 500;

let linesSince = 0;
let quietTimer = null;
let asking = false;
// Set when the host cannot do it here (it said why once): nothing more is asked.
let unavailable = false;

const away = () => document.visibilityState === 'hidden' || isIdle();

// Waits for quiet: lines stopped arriving QUIET_MS ago.
function collectWhenQuiet() {
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => void collect(), QUIET_MS);
}

async function collect() {
  clearTimeout(quietTimer);
  quietTimer = null;
  if (unavailable) return;
  if (asking) {
    // Lines that came while the last collection ran are let go of at the
    // next quiet moment, not forgotten.
    collectWhenQuiet();
    return;
  }
  asking = true;
  linesSince = 0;
  try {
    await releaseMemory();
  } catch (err) {
    unavailable = true;
    console.warn('[overlay] memory cannot be given back:', err);
  } finally {
    asking = false;
  }
}

// `count` chat lines went into the list.
export function noteLinesShown(count) {
  if (unavailable || count <= 0) return;
  linesSince += count;
  if (linesSince >= 2 * EVERY_LINES || (linesSince >= EVERY_LINES && away())) {
    void collect();
    return;
  }
  if (linesSince >= QUIET_LINES) collectWhenQuiet();
}

// Hidden, the overlay is out of the player's way: what was shown since the
// last collection is let go of now. A handful of lines (a start, a short
// look) is not worth a collection's work.
function onVisibilityChange() {
  if (document.visibilityState !== 'hidden') return;
  if (linesSince >= QUIET_LINES) void collect();
}

export function watchReleasePoints() {
  document.addEventListener('visibilitychange', onVisibilityChange);
}
