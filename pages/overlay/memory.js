// When the overlay lets its webview give memory back. Every line that leaves
// the list leaves garbage behind (its message's row and the answers that
// brought it), and WebKit's collector reaches what has lived a while only in
// a full collection, which a page as small as this one seldom gets: over an
// evening its web process grew with the lines it had shown. The page knows
// the quiet moments, so it asks the host for a collection at them: once the
// overlay is hidden, once lines have stopped arriving for a while, and after
// every so many lines while the player is not at the overlay. While nothing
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
let collectedOnce = false;
let quietTimer = null;
let asking = false;
// Set when the host cannot do it here (it said why once): nothing more is asked.
let unavailable = false;

const away = () => document.visibilityState === 'hidden' || isIdle();

async function collect() {
  clearTimeout(quietTimer);
  quietTimer = null;
  if (asking || unavailable) return;
  asking = true;
  const linesSinceWas = linesSince;
  linesSince = 0;
  try {
    const r = await releaseMemory();
    console.log('[overlay] XXX released', JSON.stringify(r), linesSinceWas, document.visibilityState, isIdle());
    collectedOnce = true;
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
  if (linesSince < QUIET_LINES) return;
  clearTimeout(quietTimer);
  quietTimer = setTimeout(() => void collect(), QUIET_MS);
}

// Hidden, the overlay is out of the player's way: anything shown since the
// last collection (or since the page started) is let go of now.
function onVisibilityChange() {
  if (document.visibilityState !== 'hidden') return;
  if (linesSince > 0 || !collectedOnce) void collect();
}

export function watchReleasePoints() {
  document.addEventListener('visibilitychange', onVisibilityChange);
}
