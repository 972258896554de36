// The message list: the line builder every status text goes through, and the
// follow-the-newest-line scrolling.

import { currentMessageFontSize } from './settings.js';

const BOTTOM_SLACK_PX = 5;

// The current channel key; only "global" is live.
export let currentChannel = 'global';
// Message id -> the whole feed row, for every message shown since the last load.
export const messageCache = new Map();
// The author name clicked last: { userId, displayName, messageId, anchorX, anchorY }.
export let selectedPlayer = null;

let messageList = null;
let followLatest = true;
let scrollGuard = false;

export function attachMessageList(list) {
  messageList = list ?? null;
}

export function setFollowLatest(follow) {
  followLatest = Boolean(follow);
}

// The guard stays up for two frames so the scroll event that our own scroll
// raises is not read as the player scrolling away.
export function scrollToLatest() {
  if (!messageList) return;
  scrollGuard = true;
  messageList.scrollTop = messageList.scrollHeight;
  requestAnimationFrame(() => {
    requestAnimationFrame(() => {
      scrollGuard = false;
    });
  });
}

function isAtBottom(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
}

export function handleListScroll() {
  if (!messageList || scrollGuard) return;
  const atBottom = isAtBottom(messageList);
  if (atBottom && !followLatest) setFollowLatest(true);
  else if (!atBottom && followLatest) setFollowLatest(false);
}

function appendRow(row) {
  // Inline, so it wins over the sheet's sizes (system lines included).
  row.style.fontSize = currentMessageFontSize();
  messageList.append(row);
  if (followLatest) scrollToLatest();
}

export function appendSystemLine(text) {
  if (!messageList) return;
  const row = document.createElement('p');
  row.className = 'msg-row msg-system';
  row.textContent = `[system] ${text}`;
  appendRow(row);
}
