// Start-up of the overlay page: look up the elements once, wire every handler
// in a fixed order, then start the session and the hotkey side by side.

import { getCurrentWindow } from './host.js';
import { appendSystemLine, attachMessageList, handleListScroll, setFollowLatest } from './feed.js';
import { closePopups, isInsidePopup } from './player-menu.js';
import { loadStoredSettings, wireFontPills, wireSizeLock, wireTransparentBody } from './settings.js';
import { registerOverlayHotkey, wireEnterKey } from './keyboard.js';
import { attachViews, showLoginView } from './views.js';

const byId = (id) => document.getElementById(id);

async function exitOverlay(event) {
  event.preventDefault();
  try {
    await getCurrentWindow().close();
  } catch (err) {
    console.error('[overlay] exit button close failed:', err);
    window.close();
  }
}

// Creates the backend client, asks it for a stored session and enters the chat
// view or the login view. The backend client and sign-in are not part of the
// page yet, so for now there is never a session and the login view is shown.
async function startSession() {
  showLoginView();
}

function start() {
  const messages = byId('messages');
  const composer = byId('composer');
  const composerInput = byId('composer-input');
  const channelSelect = byId('channel-select');

  // Wired before the completeness check, so the overlay can always be closed.
  byId('overlay-exit-button')?.addEventListener('click', exitOverlay);

  attachViews(byId('login-view'), byId('chat-view'));
  const chatView = byId('chat-view');
  // Looked up here for the sign-in, account and sign-out handlers:
  // login-form, login-email, login-password, login-error, login-create-link,
  // overlay-logout-button.

  attachMessageList(messages);
  appendSystemLine('Overlay shell ready.');

  if (!messages || !composer || !composerInput || !channelSelect) {
    appendSystemLine('Overlay DOM not found. Check index.html IDs.');
    return;
  }

  messages.addEventListener('scroll', handleListScroll);
  setFollowLatest(true);

  // Clicks inside a pop-up keep it open; author names and the pop-ups' own
  // buttons stop their clicks before they get here.
  document.addEventListener('click', (event) => {
    if (isInsidePopup(event.target)) return;
    closePopups();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closePopups();
  });

  // Channel selector change, composer submit, sign-in submit, account link
  // and sign-out are wired here by the chat-session modules.

  loadStoredSettings();
  wireFontPills(composerInput);
  wireSizeLock();
  wireTransparentBody();

  wireEnterKey(chatView, composerInput);

  void startSession();
  void registerOverlayHotkey();
}

document.addEventListener('DOMContentLoaded', start);
