// Start-up of the overlay page: look up the elements once, wire every handler
// in a fixed order, then start the session and the two hotkeys side by side.

import { getCurrentWindow } from './host.js';
import { catchUpOnShow, handleChannelChange } from './feed.js';
import { onAuthorClick } from './lines.js';
import { appendSystemLine, attachMessageList, dismissUnread, handleListScroll, setFollowLatest } from './message-list.js';
import { openPlayerMenu } from './player-menu.js';
import { closePopups, isInsidePopup } from './popups.js';
import { attachComposer, clearComposer } from './send.js';
import { openAccountPage, signOutOverlay, startSession, wireSignIn } from './session.js';
import {
  loadStoredSettings,
  wireFontPills,
  wireHotkeyRows,
  wireLineTimes,
  wireOpacity,
  wireSizeLock,
  wireTransparentBody,
} from './settings.js';
import { afterSend, onGlanceKey, wireGlance } from './glance.js';
import { registerOverlayHotkey, watchComposition, wireEnterKey } from './keyboard.js';
import { attachViews } from './views.js';
import { attachConnectionMarker } from './connection-marker.js';
import { attachProfileView } from './profile-view.js';
import { restoreWindowPlace } from './window-place.js';
import { watchIdle } from './idle.js';
import { watchReleasePoints } from './memory.js';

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

function start() {
  const messages = byId('messages');
  const composer = byId('composer');
  const composerInput = byId('composer-input');
  const channelSelect = byId('channel-select');

  // Wired before the completeness check, so the overlay can always be closed.
  byId('overlay-exit-button')?.addEventListener('click', exitOverlay);
  watchIdle(document.body);
  watchReleasePoints();

  attachViews(byId('login-view'), byId('chat-view'));
  const chatView = byId('chat-view');
  const login = {
    form: byId('login-form'),
    email: byId('login-email'),
    password: byId('login-password'),
    error: byId('login-error'),
  };
  const createLink = byId('login-create-link');
  const logoutButton = byId('overlay-logout-button');

  attachMessageList(messages, byId('jump-latest'));
  attachConnectionMarker(byId('connection-marker'));
  attachProfileView(document.querySelector('.overlay-shell'));
  onAuthorClick(openPlayerMenu);
  appendSystemLine('Overlay shell ready.');

  if (!messages || !composer || !composerInput || !channelSelect) {
    appendSystemLine('Overlay DOM not found. Check index.html IDs.', 'warning');
    return;
  }
  // The window goes back where the player left it, whichever view shows.
  void restoreWindowPlace();

  messages.addEventListener('scroll', handleListScroll);
  document.addEventListener('visibilitychange', catchUpOnShow);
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

  channelSelect.addEventListener('change', handleChannelChange);
  attachComposer({
    form: composer,
    input: composerInput,
    count: byId('composer-count'),
    isComposing: watchComposition(composerInput),
    onSent: () => void afterSend(),
  });
  // Whoever writes has seen what the divider points at.
  composer.addEventListener('submit', dismissUnread);
  if (login.form) wireSignIn(login);
  createLink?.addEventListener('click', openAccountPage);
  // What the composer holds was the signed-out player's: the next player
  // finds it empty.
  logoutButton?.addEventListener('click', async (event) => {
    if (await signOutOverlay(event)) clearComposer();
  });

  loadStoredSettings();
  wireFontPills(composerInput);
  wireSizeLock();
  wireTransparentBody();
  wireLineTimes();
  wireOpacity();
  wireHotkeyRows();
  wireGlance({ input: composerInput, settings: byId('overlay-settings-checkbox') });

  wireEnterKey(chatView, composerInput);

  void startSession();
  void registerOverlayHotkey(onGlanceKey);
}

document.addEventListener('DOMContentLoaded', start);
