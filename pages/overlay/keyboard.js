// Keys of the overlay page: Enter jumps to the composer, and the system-wide
// show/hide key hides the overlay or brings it back while a game has the
// focus (whatever chord the player gave it).

import { lookAgain } from './feed.js';
import { markAway } from './message-list.js';
import { glanceKeyRegistered, isGlance, leaveReply } from './glance.js';
import { getCurrentWindow } from './host.js';
import { hotkeyLogName, registerHotkey, startChordText } from './hotkeys.js';

function isTextEntry(target) {
  if (!(target instanceof Element)) return false;
  return target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable;
}

// Enter typed into a field belongs to that field's form; Enter anywhere else
// in the chat view (a button, the channel selector, the list) goes to the
// composer instead of activating the focused control.
export function wireEnterKey(chatView, composerInput) {
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    if (isTextEntry(event.target)) return;
    if (!chatView || chatView.style.display === 'none') return;
    // Before start-up has shown a view both are hidden by the sheet alone; a
    // hidden composer cannot take the focus, so Enter keeps its own action
    // (on the exit button, say).
    if (getComputedStyle(chatView).display === 'none') return;
    if (!composerInput) return;

    event.preventDefault();
    composerInput.focus();
    try {
      const end = composerInput.value.length;
      composerInput.setSelectionRange(end, end);
    } catch {
      // The focus is what matters; a caret that cannot be placed stays put.
    }
  });
}

// Enter that ends an input method composition (choosing the characters of a
// Japanese or Chinese word, say) belongs to the input method, never to the
// form. Engines differ in how they tell it: during the composition, or (as
// WebKit does) just after compositionend with the key code 229. The answer
// holds for the rest of that key's task, in which the form submits.
export function watchComposition(input) {
  let composing = false;
  let enterOfComposition = false;
  input.addEventListener('compositionstart', () => {
    composing = true;
  });
  input.addEventListener('compositionend', () => {
    composing = false;
  });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.keyCode !== 229) return;
    if (!(event.isComposing || event.keyCode === 229 || composing)) return;
    enterOfComposition = true;
    setTimeout(() => {
      enterOfComposition = false;
    }, 0);
  });
  return () => composing || enterOfComposition;
}

async function toggleOverlay(overlayWindow, report) {
  console.log('[overlay] global shortcut callback fired', report);
  // A report without a state counts as a press; releases do nothing.
  if (report !== null && typeof report === 'object' && Object.hasOwn(report, 'state') && report.state !== 'Pressed') {
    return;
  }
  try {
    // Visible but behind the game still hides: the player asked to get rid of it.
    if (await overlayWindow.isVisible()) {
      markAway();
      leaveReply();
      await overlayWindow.hide();
    } else {
      await overlayWindow.show();
      void lookAgain();
      // In glance mode the overlay is only looked at; the game keeps the keys.
      if (!isGlance()) await overlayWindow.setFocus();
    }
  } catch (err) {
    console.error(`[overlay] ${hotkeyLogName('toggle')} toggle failed:`, err);
  }
}

// Registers the show/hide key, then the glance key (which calls `onGlanceKey`
// with its reports). Never fails to its caller: without the hotkeys the
// overlay still works.
export async function registerOverlayHotkey(onGlanceKey = null) {
  try {
    const overlayWindow = getCurrentWindow();
    console.log(`[overlay] registering ${startChordText('toggle')}…`);
    await registerHotkey('toggle', (report) => toggleOverlay(overlayWindow, report));
    console.log(`[overlay] global shortcut ${hotkeyLogName('toggle')} registered.`);
  } catch (err) {
    console.error('[overlay] initGlobalShortcut failed:', err);
  }
  if (!onGlanceKey) return;
  try {
    await registerHotkey('glance', onGlanceKey);
    glanceKeyRegistered(true);
  } catch (err) {
    console.error('[overlay] glance key registration failed:', err);
    glanceKeyRegistered(false);
  }
}
