// Glance mode: the overlay stays shown and keeps updating over the game, but
// the pointer and clicks pass through it to the game and it never takes the
// focus; it wears its idle look without controls and follows the newest line.
// The glance key toggles it. Pressed in glance mode, the key makes the overlay
// interactive with the composer focused, for a reply: once that message is
// sent, the overlay goes back to glance mode and the game gets the focus back.
//
// The page only believes what the host did: a click-through request that
// fails leaves the mode as it was, so the overlay is never left click-through
// without the page knowing (the hotkeys work either way).

import { lookAgain } from './feed.js';
import { appendSystemLine, markAway, releaseHold, scrollToLatest, setFollowLatest } from './message-list.js';
import { getCurrentWindow } from './host.js';
import { holdIdle } from './idle.js';
import { closePopups } from './popups.js';
import { closeProfile } from './profile-view.js';
import { isChatViewShown, onViewShown } from './views.js';

const GLANCE_KEY = 'orvane_overlay_glance';
const UNAVAILABLE = "Glance mode isn't available here; the overlay stays as it was.";

let glance = false;
// Made interactive with the glance key: the next sent message goes back.
let replying = false;
let composerInput = null;
let settingsCheckbox = null;
// Stored on at start: glance mode comes back once the chat view shows and
// the glance key is held (without it there would be no way back).
let restorePending = false;
let keyHeld = null;
// Changes of mode run one after the other.
let queue = Promise.resolve();

export const isGlance = () => glance;

function enqueue(work) {
  const run = queue.then(work).catch((err) => {
    console.error('[overlay] glance mode failed:', err);
  });
  queue = run;
  return run;
}

function remember(on) {
  try {
    localStorage.setItem(GLANCE_KEY, on ? '1' : '0');
  } catch (err) {
    console.error('[overlay] failed to persist glance mode:', err);
  }
}

function wearLook(on) {
  if (on) document.body.dataset.glance = '1';
  else delete document.body.dataset.glance;
  holdIdle(on);
}

async function setClickThrough(overlayWindow, on) {
  try {
    await overlayWindow.setClickThrough(on);
    return true;
  } catch (err) {
    console.error('[overlay] click-through request failed:', err);
    appendSystemLine(UNAVAILABLE, 'warning');
    return false;
  }
}

async function enter() {
  if (glance || !isChatViewShown()) return;
  const overlayWindow = getCurrentWindow();
  if (!(await setClickThrough(overlayWindow, true))) return;
  glance = true;
  replying = false;
  remember(true);
  wearLook(true);
  // No controls in this mode: what was open closes, and nothing keeps the
  // keyboard's attention inside the page.
  closePopups();
  closeProfile();
  if (settingsCheckbox) settingsCheckbox.checked = false;
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
  releaseHold();
  setFollowLatest(true);
  scrollToLatest();
  markAway();
  await overlayWindow.restorePreviousFocus();
}

// `stale`: the page does not know the mode, but a page before it (one that
// crashed and was loaded again) may have left the window click-through.
async function leave({ forReply, stale = false }) {
  if (!glance && !stale) return;
  const overlayWindow = getCurrentWindow();
  if (!(await setClickThrough(overlayWindow, false))) return;
  glance = false;
  replying = forReply;
  remember(false);
  wearLook(false);
  if (!forReply) return;
  void lookAgain();
  await overlayWindow.setFocus();
  composerInput?.focus();
}

// The glance key: hidden, the overlay comes back in glance mode; shown, it
// switches between glance mode and a reply.
export function onGlanceKey(report) {
  if (report !== null && typeof report === 'object' && Object.hasOwn(report, 'state') && report.state !== 'Pressed') {
    return Promise.resolve();
  }
  return enqueue(async () => {
    // Never on the login view: there is nothing to glance at.
    if (!isChatViewShown()) return;
    const overlayWindow = getCurrentWindow();
    if (!(await overlayWindow.isVisible())) {
      await enter();
      await overlayWindow.show();
      void lookAgain();
      return;
    }
    if (glance) await leave({ forReply: true });
    else await enter();
  });
}

// A message was sent: a reply made from glance mode goes back to it.
export function afterSend() {
  if (!replying) return Promise.resolve();
  replying = false;
  return enqueue(enter);
}

// The player put the overlay away (show/hide key): a reply is no longer
// under way.
export function leaveReply() {
  replying = false;
}

function restoreOnceReady() {
  if (!restorePending || keyHeld === null || !isChatViewShown()) return;
  restorePending = false;
  if (keyHeld) void enqueue(enter);
}

// Start-up tells whether the host holds the glance key.
export function glanceKeyRegistered(held) {
  keyHeld = Boolean(held);
  restoreOnceReady();
}

export function wireGlance({ input = null, settings = null } = {}) {
  composerInput = input;
  settingsCheckbox = settings;
  try {
    restorePending = localStorage.getItem(GLANCE_KEY) === '1';
  } catch (err) {
    console.error('[overlay] failed to load glance mode:', err);
  }
  onViewShown((view) => {
    if (view === 'login') {
      const stale = restorePending;
      restorePending = false;
      replying = false;
      void enqueue(() => leave({ forReply: false, stale }));
    } else {
      restoreOnceReady();
    }
  });
}
