// The player menu: a click on an author name opens it next to the name, with
// the profile card, block or unblock, and report. Outcomes are system lines.

import { ErrorKind, blockDelete, blockInsert, blockLookup, reportInsert, restoreSession, sessionState } from '../lib/backend.js';
import { hidePlayer, showPlayer } from './feed.js';
import { appendSystemLine } from './message-list.js';
import { MENU_ID, POPUP_FONT, element, nameElement, placePopup, popupElement } from './popups.js';
import { openProfileCard } from './profile-card.js';
import { backendClient, selectedPlayer } from './state.js';


// Counted at this size whatever the real one, so the menu sits the same for
// every player.
const MENU_BOX = { width: 240, height: 190, gap: 10, margin: 12 };

const MENU_STYLE = {
  position: 'fixed',
  zIndex: '9999',
  minWidth: '220px',
  maxWidth: '260px',
  background: '#050712',
  borderRadius: '16px',
  border: '1px solid #22c55e',
  boxShadow: '0 18px 40px rgba(0, 0, 0, 0.8)',
  padding: '6px 0',
  color: '#f9fafb',
  fontFamily: POPUP_FONT,
  fontSize: '12px',
  // Player names can be anything: they stay inside.
  overflow: 'hidden',
  display: 'none',
};

const ENTRY_STYLE = {
  width: '100%',
  padding: '6px 12px',
  border: 'none',
  background: 'transparent',
  textAlign: 'left',
  fontFamily: 'inherit',
  fontSize: '12px',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
};

const REPORT_STYLE = {
  width: '100%',
  padding: '6px 12px 4px 12px',
  border: 'none',
  background: 'transparent',
  textAlign: 'left',
  fontFamily: 'inherit',
  fontSize: '12px',
  cursor: 'pointer',
  color: '#f97373',
};

function hideMenu() {
  const menu = document.getElementById(MENU_ID);
  if (menu) menu.style.display = 'none';
}

const UNREACHABLE = "Can't reach Orvane right now. Try again in a moment.";

// The signed-in player's id, or null when the backend says there is no
// session. A session that could not be checked (the backend unreachable, a
// refresh that could not be made) is no sign-out: that error, like an
// exception from the client, goes on to the caller's own handling.
async function signedInUserId(client) {
  const answer = await restoreSession(client);
  if (answer.error?.thrown) throw answer.error.cause ?? answer.error;
  const state = sessionState(answer);
  if (state === 'signed-in') return answer.data.user.id;
  if (state === 'signed-out') return null;
  throw answer.error;
}

// The line for a failure: the player's own text when the backend could not
// be reached, else the action's.
function failureLine(err, text) {
  return err?.kind === ErrorKind.NETWORK ? UNREACHABLE : text;
}

function entry(label, { muted = false, onClick = null } = {}) {
  const button = element(
    'button',
    { ...ENTRY_STYLE, color: muted ? '#6b7280' : '#e5e7eb', cursor: muted ? 'default' : 'pointer' },
    label,
  );
  button.type = 'button';
  if (!muted) {
    button.addEventListener('mouseenter', () => {
      button.style.background = '#020617';
    });
    button.addEventListener('mouseleave', () => {
      button.style.background = 'transparent';
    });
  }
  if (onClick) button.addEventListener('click', onClick);
  return button;
}

// `then` tells the feed at once: a blocked player's new lines are not added,
// an unblocked player's are again.
const BLOCK = {
  request: blockInsert,
  consoleText: 'Overlay block error:',
  failed: 'Failed to block user.',
  done: 'User blocked.',
  then: hidePlayer,
};
const UNBLOCK = {
  request: blockDelete,
  consoleText: 'Overlay unblock error:',
  failed: 'Failed to unblock user.',
  done: 'User unblocked.',
  then: showPlayer,
};

function setBlockState(item, state) {
  item.textContent = state === 'blocked' ? 'Unblock user' : 'Block user';
  item.dataset.blockState = state;
}

async function lookupBlockState(client, record, item) {
  try {
    const me = await signedInUserId(client);
    if (!me) {
      setBlockState(item, 'unblocked');
      return;
    }
    const { data, error } = await blockLookup(client, me, record.userId);
    if (error?.thrown) throw error.cause ?? error;
    if (error) {
      console.error('Overlay block check error:', error);
      return;
    }
    setBlockState(item, data ? 'blocked' : 'unblocked');
    // A block made or lifted on another device counts from now on.
    if (data) hidePlayer(record.userId);
    else showPlayer(record.userId);
  } catch (err) {
    console.error('Overlay block check failed:', err);
  }
}

async function toggleBlock(event, record, item) {
  event.stopPropagation();
  const client = backendClient();
  if (!record.userId || !client) {
    appendSystemLine('Unable to block this user from overlay.', 'warning');
    hideMenu();
    return;
  }
  item.disabled = true;
  try {
    const me = await signedInUserId(client);
    if (!me) {
      appendSystemLine('You must be signed in to block users.', 'warning');
    } else {
      // Without an answer from the lookup the player counts as not blocked.
      const toggle = item.dataset.blockState === 'blocked' ? UNBLOCK : BLOCK;
      const { error } = await toggle.request(client, me, record.userId);
      if (error?.thrown) throw error.cause ?? error;
      if (error) {
        console.error(toggle.consoleText, error);
        appendSystemLine(failureLine(error, toggle.failed), 'warning');
      } else {
        toggle.then(record.userId);
        appendSystemLine(toggle.done);
      }
    }
  } catch (err) {
    console.error('Overlay block toggle error:', err);
    appendSystemLine(failureLine(err, 'Failed to update block for this user.'), 'warning');
  } finally {
    item.disabled = false;
    // A menu opened again meanwhile (for this or another author) stays open.
    if (item.isConnected) hideMenu();
  }
}

async function reportMessage(event, record) {
  event.stopPropagation();
  hideMenu();
  const client = backendClient();
  if (!client) {
    appendSystemLine('Supabase not ready; cannot send report.', 'warning');
    return;
  }
  if (record.messageId == null || record.messageId === '') {
    appendSystemLine('Cannot report this message (missing ID).', 'warning');
    return;
  }
  try {
    const me = await signedInUserId(client);
    if (!me) {
      appendSystemLine('You must be signed in to report messages.', 'warning');
      return;
    }
    const { error } = await reportInsert(client, record.messageId, me);
    if (error?.thrown) throw error.cause ?? error;
    if (error) {
      console.error('Overlay report error:', error);
      appendSystemLine(failureLine(error, 'Failed to send report.'), 'warning');
      return;
    }
    appendSystemLine('Report sent to moderators.');
  } catch (err) {
    console.error('Overlay report failed:', err);
    appendSystemLine(failureLine(err, 'Failed to send report.'), 'warning');
  }
}

function header(record) {
  const row = element('div', {
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'space-between',
    gap: '8px',
    padding: '6px 12px 8px 12px',
  });
  const name = nameElement(record.displayName ?? '', { fontWeight: '600', fontSize: '13px' });
  const group = element('div', { display: 'flex', alignItems: 'center', gap: '8px', flexShrink: '0' });
  const tag = element(
    'span',
    { letterSpacing: '0.12em', textTransform: 'uppercase', fontSize: '10px', color: '#22c55e' },
    'ORVANE',
  );
  const close = element(
    'button',
    { border: 'none', background: 'transparent', color: '#9ca3af', fontSize: '10px', cursor: 'pointer', fontFamily: 'inherit' },
    'Close',
  );
  close.type = 'button';
  close.addEventListener('click', (event) => {
    event.stopPropagation();
    hideMenu();
  });
  group.append(tag, close);
  row.append(name, group);
  return row;
}

// Opens the menu for the selected player at a viewport point (the author
// name's centre and bottom edge). The menu keeps the record it opened with.
export function openPlayerMenu(x, y) {
  const menu = popupElement(MENU_ID, MENU_STYLE);
  const record = selectedPlayer;
  if (!record) return;

  menu.replaceChildren();
  const divider = element('div', { height: '1px', margin: '4px 0 6px 0', background: '#111827' });
  const viewProfile = entry('View Profile', {
    onClick: (event) => {
      event.stopPropagation();
      hideMenu();
      openProfileCard();
    },
  });
  menu.append(header(record), divider, viewProfile, entry('Add Friend (soon)', { muted: true }), entry('Whisper (soon)', { muted: true }));

  const blockItem = entry('Block user');
  blockItem.addEventListener('click', (event) => void toggleBlock(event, record, blockItem));
  menu.append(blockItem);
  const client = backendClient();
  if (record.userId && client) void lookupBlockState(client, record, blockItem);

  const report = element('button', REPORT_STYLE, 'Report');
  report.type = 'button';
  report.addEventListener('mouseenter', () => {
    report.style.background = '#111827';
  });
  report.addEventListener('mouseleave', () => {
    report.style.background = 'transparent';
  });
  report.addEventListener('click', (event) => void reportMessage(event, record));
  menu.append(report);

  placePopup(menu, x, y, MENU_BOX);
}
