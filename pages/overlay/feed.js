// The channel feed: the line builder every status text goes through, the load
// of the newest messages, the live subscription, the channel selector, author
// clicks, and following the newest line.

import { feedLatest, feedRow, feedSince, renewRealtimeAuth, subscribeInserts, unsubscribe } from '../lib/backend.js';
import { closePopups, openPlayerMenu } from './player-menu.js';
import { backendClient } from './session.js';
import { currentMessageFontSize } from './settings.js';

const BOTTOM_SLACK_PX = 5;
// Pauses before subscribing again after the server closed the channel; the
// last one repeats. A successful subscription starts the list over.
const RESUBSCRIBE_DELAYS_MS = [1000, 2000, 5000, 10000];

// The current channel key; only "global" is live.
export let currentChannel = 'global';
// Message id -> the whole feed row, for every message shown since the last load.
export const messageCache = new Map();
// The author name clicked last: { userId, displayName, messageId, anchorX, anchorY }.
export let selectedPlayer = null;

let messageList = null;
let jumpLatest = null;
let followLatest = true;
let scrollGuard = false;
let lastScrollTop = 0;

// What the list shows since the last load: a message gets at most one line.
// The newest id shown is where a catch-up continues from.
const shownIds = new Set();
let newestShownId = null;
// Bumped whenever the list is cleared; answers that were asked for an older
// list are dropped instead of being added to the new one.
let listGeneration = 0;
let loadInFlight = Promise.resolve();
let catchUpInFlight = Promise.resolve();
let insertsInOrder = Promise.resolve();

// The live subscription: { channel, handle, retries, retryTimer }, or null.
let liveSubscription = null;

export function attachMessageList(list, jumpControl = null) {
  messageList = list ?? null;
  jumpLatest = jumpControl ?? null;
  jumpLatest?.addEventListener('click', (event) => {
    event.preventDefault();
    setFollowLatest(true);
    scrollToLatest();
  });
}

export function setFollowLatest(follow) {
  followLatest = Boolean(follow);
  if (!jumpLatest) return;
  jumpLatest.classList.toggle('is-visible', !followLatest);
  jumpLatest.setAttribute('aria-hidden', followLatest ? 'true' : 'false');
}

// The guard stays up for two frames so the scroll event that our own scroll
// raises is not read as the player scrolling away. The sheet makes the move a
// glide; `jump` makes it at once. A hidden page always jumps: WebKit holds a
// glide started while hidden and, shown again, ends it short of the end.
export function scrollToLatest({ jump = false } = {}) {
  if (!messageList) return;
  scrollGuard = true;
  if (jump || document.visibilityState !== 'visible') {
    messageList.style.scrollBehavior = 'auto';
    messageList.scrollTop = messageList.scrollHeight;
    messageList.style.scrollBehavior = '';
  } else {
    messageList.scrollTop = messageList.scrollHeight;
  }
  requestAnimationFrame(() => {
    requestAnimationFrame(() => {
      scrollGuard = false;
    });
  });
}

function isAtBottom(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK_PX;
}

// The sheet makes our scroll to the end glide, which outlasts the guard: only
// a move upwards counts as the player leaving the newest line.
export function handleListScroll() {
  if (!messageList) return;
  const top = messageList.scrollTop;
  const movedUp = top < lastScrollTop;
  lastScrollTop = top;
  if (scrollGuard) return;
  const atBottom = isAtBottom(messageList);
  if (atBottom && !followLatest) setFollowLatest(true);
  else if (!atBottom && followLatest && movedUp) setFollowLatest(false);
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

function onAuthorClick(event, line) {
  event.stopPropagation();
  const box = event.currentTarget.getBoundingClientRect();
  selectedPlayer = {
    userId: line.userId || null,
    displayName: line.author,
    messageId: line.messageId ?? null,
    anchorX: box.left + box.width / 2,
    anchorY: box.bottom,
  };
  openPlayerMenu(selectedPlayer.anchorX, selectedPlayer.anchorY);
}

// line: { author, content, color, userId, messageId }; an empty author gets no
// author element.
export function appendChatLine(line) {
  if (!messageList) return;
  const row = document.createElement('p');
  row.className = 'msg-row msg-chat';
  if (line.author !== '') {
    const author = document.createElement('span');
    author.className = 'msg-author';
    author.textContent = `${line.author} `;
    if (typeof line.color === 'string' && line.color !== '') author.style.color = line.color;
    if (line.userId != null && line.userId !== '') author.dataset.userId = String(line.userId);
    if (line.messageId != null && line.messageId !== '') author.dataset.messageId = String(line.messageId);
    author.style.cursor = 'pointer';
    author.addEventListener('click', (event) => onAuthorClick(event, line));
    row.append(author);
  }
  const text = document.createElement('span');
  text.className = 'msg-text';
  text.textContent = line.content ?? '';
  row.append(text);
  appendRow(row);
}

// The first colour candidate that is present; an empty text counts as present
// (and leaves the sheet's colour).
export function pickAuthorColor(row) {
  for (const key of ['class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color']) {
    if (row?.[key] != null) return row[key];
  }
  return null;
}

function noteShown(id) {
  shownIds.add(String(id));
  const numeric = Number(id);
  if (Number.isFinite(numeric) && (newestShownId === null || numeric > newestShownId)) newestShownId = numeric;
}

// Adds one feed row's line unless its message is shown already; either way the
// cache holds the row.
function showFeedRow(row, fallbackUserId = null) {
  if (row?.id == null) return;
  messageCache.set(row.id, row);
  if (shownIds.has(String(row.id))) return;
  noteShown(row.id);
  appendChatLine({
    author: row.display_name ?? 'Unknown',
    content: row.content ?? '',
    color: pickAuthorColor(row),
    userId: row.user_id ?? fallbackUserId ?? null,
    messageId: row.id,
  });
}

function clearList() {
  listGeneration += 1;
  messageList?.replaceChildren();
  shownIds.clear();
  newestShownId = null;
}

export function loadChannel(channel) {
  const run = load(channel);
  loadInFlight = run.catch(() => {});
  return run;
}

async function load(channel) {
  const client = backendClient();
  if (!client || !messageList) return;
  clearList();
  messageCache.clear();
  setFollowLatest(true);
  appendSystemLine(`Loading #${channel}…`);
  const generation = listGeneration;
  const { data, error } = await feedLatest(client, channel);
  if (generation !== listGeneration) return;
  if (error) {
    console.error(error);
    appendSystemLine('Failed to load messages from Orvane.');
    return;
  }
  appendSystemLine('Connected. Showing latest messages.');
  for (const row of [...(data ?? [])].reverse()) showFeedRow(row);
  scrollToLatest();
}

// Fetches what was published after the newest line shown (all of the newest
// when nothing is shown yet) and adds the lines missing, in id order. Runs
// each time the subscription is confirmed, so that messages published while
// it was being set up or while the connection was down are not lost.
function catchUp(subscription) {
  const earlier = catchUpInFlight;
  const run = (async () => {
    await loadInFlight;
    await earlier;
    const client = backendClient();
    if (!client || subscription !== liveSubscription) return;
    const generation = listGeneration;
    const { data, error } = await feedSince(client, subscription.channel, newestShownId);
    if (generation !== listGeneration || subscription !== liveSubscription) return;
    if (error) {
      console.warn('[overlay] catch-up of missed messages failed:', error);
      return;
    }
    for (const row of data ?? []) showFeedRow(row);
  })();
  catchUpInFlight = run.catch(() => {});
  return run;
}

// Each change's row is fetched at once, but its line waits for the lines of
// the changes before it: the answers of a burst may come back in any order.
function onInsert(subscription, inserted) {
  if (subscription !== liveSubscription || inserted?.id == null) return undefined;
  const client = backendClient();
  const generation = listGeneration;
  const fetched = feedRow(client, inserted.id);
  const earlier = insertsInOrder;
  const run = (async () => {
    const { data: row, error } = await fetched;
    await earlier;
    // A catch-up under way adds older messages first.
    await catchUpInFlight;
    if (generation !== listGeneration || subscription !== liveSubscription) return;
    if (!error && row) {
      showFeedRow(row, inserted.user_id);
      return;
    }
    if (shownIds.has(String(inserted.id))) return;
    noteShown(inserted.id);
    appendChatLine({
      author: 'Unknown',
      content: inserted.content ?? '',
      color: null,
      userId: inserted.user_id ?? null,
      messageId: inserted.id,
    });
  })();
  insertsInOrder = run.catch(() => {});
  return run;
}

function onStatus(subscription, status, err) {
  if (subscription !== liveSubscription) return;
  if (status === 'SUBSCRIBED') {
    subscription.retries = 0;
    appendSystemLine(`Live updates for #${subscription.channel} ready.`);
    void catchUp(subscription);
  } else if (status === 'CLOSED') {
    // We never leave a subscription we still hold, so the server closed it
    // (an expired token, for one), and the client has dropped it: join again
    // with the current session.
    subscription.handle = null;
    scheduleResubscribe(subscription);
  } else if (err) {
    console.warn(`[overlay] live updates: ${status}`, err);
  }
}

// The server's notice that changes now flow; those published between the
// subscription's confirmation and this moment are caught up here.
function onSystem(subscription, payload) {
  if (subscription !== liveSubscription) return;
  if (payload.extension === 'postgres_changes' && payload.status === 'ok') void catchUp(subscription);
}

function scheduleResubscribe(subscription) {
  if (subscription.retryTimer) return;
  const delay = RESUBSCRIBE_DELAYS_MS[Math.min(subscription.retries, RESUBSCRIBE_DELAYS_MS.length - 1)];
  subscription.retryTimer = setTimeout(() => {
    subscription.retryTimer = null;
    if (subscription !== liveSubscription) return;
    void openSubscription(subscription, { renewAuth: true });
  }, delay);
  subscription.retries += 1;
}

async function openSubscription(subscription, { renewAuth = false } = {}) {
  const client = backendClient();
  const old = subscription.handle;
  subscription.handle = null;
  if (old) void unsubscribe(client, old);
  if (renewAuth) {
    const { error } = await renewRealtimeAuth(client);
    if (error) console.warn('[overlay] live updates: the session could not be renewed:', error);
    if (subscription !== liveSubscription) return;
  }
  const { data: handle, error } = await subscribeInserts(
    client,
    subscription.channel,
    (row) => void onInsert(subscription, row),
    (status, err) => onStatus(subscription, status, err),
    (payload) => onSystem(subscription, payload),
  );
  if (error || !handle) {
    console.error('[overlay] live updates could not be opened:', error);
    if (subscription === liveSubscription) scheduleResubscribe(subscription);
    return;
  }
  if (subscription !== liveSubscription) {
    // Replaced or stopped while it was being opened.
    void unsubscribe(client, handle);
    return;
  }
  subscription.handle = handle;
}

// A hidden page may be throttled until its socket lapses without the client
// noticing; coming back into view fetches what was published meanwhile (lines
// already shown are skipped, so a connection that kept up costs one request).
// Following the newest line, the list is put at its end at once as it comes
// back (a glide left over from before the hide would otherwise stop short).
export function catchUpOnShow() {
  if (document.visibilityState !== 'visible') return;
  if (followLatest) scrollToLatest({ jump: true });
  if (!liveSubscription?.handle) return;
  void catchUp(liveSubscription);
}

export function subscribeChannel(channel) {
  if (!backendClient()) return;
  stopLiveUpdates();
  liveSubscription = { channel, handle: null, retries: 0, retryTimer: null };
  void openSubscription(liveSubscription);
}

// Removes the live subscription, if any (not awaited).
export function stopLiveUpdates() {
  const subscription = liveSubscription;
  liveSubscription = null;
  if (!subscription) return;
  clearTimeout(subscription.retryTimer);
  subscription.retryTimer = null;
  if (subscription.handle) void unsubscribe(backendClient(), subscription.handle);
  subscription.handle = null;
}

export function hasLiveSubscription() {
  return liveSubscription !== null;
}

// Removes every line; answers still under way for the old lines are dropped.
export function clearMessages() {
  clearList();
}

export function handleChannelChange(event) {
  const select = event.currentTarget;
  const choice = String(select.value ?? '').replace('#', '');
  if (choice !== 'global') {
    select.value = 'global';
    currentChannel = 'global';
    appendSystemLine('That channel is coming soon. Staying in #global for now.');
    closePopups();
    return;
  }
  currentChannel = 'global';
  closePopups();
  setFollowLatest(true);
  void loadChannel(currentChannel);
  subscribeChannel(currentChannel);
}
