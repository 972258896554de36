// The channel feed: the line builder every status text goes through, the load
// of the newest messages, the live subscription and its catch-up, the
// channel selector, author clicks, following the newest line, the cap on the
// list, the players whose lines the signed-in player has blocked, the lines
// that name the signed-in player, and the divider above what arrived while
// the player was away.

import {
  blockedPlayers,
  feedIdsAbove,
  feedLatest,
  feedRow,
  feedRows,
  profileById,
  renewRealtimeAuth,
  restoreSession,
  subscribeInserts,
  unsubscribe,
} from '../lib/backend.js';
import { closePopups } from './popups.js';
import { currentMessageFontSize } from './settings.js';
import { backendClient, currentChannel, messageCache, selectPlayer, setCurrentChannel } from './state.js';

const BOTTOM_SLACK_PX = 5;
// Pauses before subscribing again after the server closed the channel; the
// last one repeats. A successful subscription starts the list over.
const RESUBSCRIBE_DELAYS_MS = [1000, 2000, 5000, 10000];
// The list keeps this many lines over an evening; the oldest leave.
const MAX_LINES = 1000;
// A catch-up looks again at the messages above the 50th newest one known, so
// a message whose id was taken before those of lines already shown, but that
// was published after them (two approvals at once), is still found.
const CATCH_UP_OVERLAP = 50;
// More missed than this and only the newest MISSED_SHOWN are added, under one
// line that says how many were skipped.
const MISSED_LIMIT = 200;
const MISSED_SHOWN = 50;

// What a click on an author name does (main.js passes the player menu):
// called with the point under the name where a pop-up belongs.
let authorClickHandler = null;

let messageList = null;
let jumpLatest = null;
let followLatest = true;
const JUMP_LABEL = 'Jump to latest';
// The list holds still under a pointer that moved over it this recently (a
// game parks its cursor at the screen's centre, which must not hold it).
const HOLD_MS = 3000;
// While it holds: { timer, arrived } (the lines added meanwhile), else null.
let hold = null;
let scrollGuard = false;
let lastScrollTop = 0;

// The chat lines of the list by message id (a message gets at most one line),
// and the message id of each line.
const lineById = new Map();
const lineMessage = new WeakMap();
// Messages known but not shown because their author is blocked, so that a
// catch-up does not count them as missed, nor show them after an unblock.
const hiddenIds = new Set();
// Messages whose live change has come and whose line is on its way: a
// catch-up leaves them to it.
const arriving = new Set();
// After a skip the catch-up never looks at or below this id again.
let skippedBelow = null;
// The players whose lines are not added (user ids), read at each load.
const blockedUsers = new Set();
let blocksRead = false;
// The signed-in player: their id and the pattern that finds their display
// name in a line, read at each load (null until known).
let me = { id: null, mention: null };
// Bumped whenever the list is cleared; answers that were asked for an older
// list are dropped instead of being added to the new one.
let listGeneration = 0;
let loadInFlight = Promise.resolve();
let catchUpInFlight = Promise.resolve();
let insertsInOrder = Promise.resolve();

// While the player is away (the overlay hidden, or in glance mode): what
// arrived since, { count, mentions }, and the rows it brought; null when the
// player is looking.
let away = null;
let unseenRows = new WeakSet();
// The divider above the oldest line that arrived while away, and what it
// counts: { row, count }, or null.
let divider = null;

// The live subscription: { channel, handle, retries, retryTimer }, or null.
let liveSubscription = null;

export function attachMessageList(list, jumpControl = null) {
  messageList = list ?? null;
  jumpLatest = jumpControl ?? null;
  messageList?.addEventListener('pointermove', holdStill);
  messageList?.addEventListener('pointerleave', releaseHold);
  jumpLatest?.addEventListener('click', (event) => {
    event.preventDefault();
    if (hold) hold.arrived = 0;
    setFollowLatest(true);
    scrollToLatest();
  });
}

export function setFollowLatest(follow) {
  followLatest = Boolean(follow);
  updateJumpLatest();
}

// The pointer moved over the list: new lines leave what is under it where it
// is until it leaves, or rests for a while.
function holdStill() {
  if (!hold) {
    hold = { timer: null, arrived: 0 };
    messageList.dataset.holding = '1';
  }
  clearTimeout(hold.timer);
  hold.timer = setTimeout(releaseHold, HOLD_MS);
}

// The list follows the newest line again (unless the player scrolled up).
// Glance mode calls it too: there the page gets no pointer-leave.
export function releaseHold() {
  if (!hold) return;
  clearTimeout(hold.timer);
  hold = null;
  delete messageList.dataset.holding;
  if (followLatest) scrollToLatest();
  updateJumpLatest();
}

// Shown while the player is away from the newest line, or the list holds
// still over lines that arrived; it says how many lines are new.
function updateJumpLatest() {
  if (!jumpLatest) return;
  const held = hold?.arrived ?? 0;
  const visible = !followLatest || held > 0;
  jumpLatest.classList.toggle('is-visible', visible);
  jumpLatest.setAttribute('aria-hidden', visible ? 'false' : 'true');
  const count = held > 0 ? held : divider && !followLatest ? divider.count : 0;
  const label = count > 0 ? `${JUMP_LABEL} (${count.toLocaleString('en-US')} new)` : JUMP_LABEL;
  if (jumpLatest.textContent !== label) jumpLatest.textContent = label;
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
  dropDividerScrolledPast(movedUp);
  const atBottom = isAtBottom(messageList);
  if (atBottom && !followLatest) setFollowLatest(true);
  else if (!atBottom && followLatest && movedUp) setFollowLatest(false);
}

// Moves the list at once (the sheet would make it glide), as the player's
// view is kept while lines leave.
function setScrollTopAtOnce(top) {
  messageList.style.scrollBehavior = 'auto';
  messageList.scrollTop = top;
  messageList.style.scrollBehavior = '';
  lastScrollTop = messageList.scrollTop;
}

function forgetRow(row) {
  if (!lineMessage.has(row)) return;
  const messageId = lineMessage.get(row);
  lineById.delete(String(messageId));
  messageCache.delete(messageId);
}

// Takes rows out of the list. A player who has scrolled away from the newest
// line keeps what they look at where it is: `anchor` (a row that stays) is
// put back at its place in the viewport. The sheet turns the browser's own
// scroll anchoring off, so that both engines do only this.
function removeRows(rows, anchor) {
  if (rows.length === 0) return;
  const keep = (!followLatest || hold) && anchor?.isConnected ? anchor : null;
  const before = keep?.getBoundingClientRect().top;
  for (const row of rows) {
    forgetRow(row);
    row.remove();
  }
  if (divider && !divider.row.isConnected) {
    divider = null;
    updateJumpLatest();
  }
  if (!keep) return;
  const shift = keep.getBoundingClientRect().top - before;
  if (shift !== 0) setScrollTopAtOnce(messageList.scrollTop + shift);
}

// The oldest lines leave once the list holds more than MAX_LINES.
function trimList() {
  const excess = messageList.childElementCount - MAX_LINES;
  if (excess <= 0) return;
  const leaving = [];
  let row = messageList.firstElementChild;
  while (row && leaving.length < excess) {
    leaving.push(row);
    row = row.nextElementSibling;
  }
  removeRows(leaving, row);
}

// Live lines wait for the end of the task that brought them and go in
// together: a busy channel then costs one layout and one scroll per batch
// instead of one per line. Line by line, a full list kept the page so far
// behind a burst that the socket's heartbeat answer went unread, the client
// dropped the connection, and the rest of the burst became a skip.
let queuedLines = [];
let queuedFlush = null;

function queueLine(row) {
  queuedLines.push(row);
  queuedFlush ??= setTimeout(() => appendRows([]), 0);
}

function dropQueuedLines() {
  clearTimeout(queuedFlush);
  queuedFlush = null;
  queuedLines = [];
}

// Adds built rows in one go: one layout and one scroll for a whole batch,
// after the live lines still waiting (which came first). `skipped` messages
// of a catch-up count as arrived without a row.
function appendRows(added, { skipped = 0 } = {}) {
  const queued = queuedLines;
  dropQueuedLines();
  const rows = queued.length > 0 ? [...queued, ...added] : added;
  if (rows.length === 0) return;
  if (away) {
    noteArrived(queued, 0);
    noteArrived(added, skipped);
  }
  const size = currentMessageFontSize();
  // Inline, so it wins over the sheet's sizes (system lines included).
  for (const row of rows) row.style.fontSize = size;
  if (rows.length === 1) messageList.append(rows[0]);
  else {
    const batch = document.createDocumentFragment();
    batch.append(...rows);
    messageList.append(batch);
  }
  trimList();
  if (rows.some((row) => row.classList.contains('msg-mention'))) wakeForMention();
  if (hold) {
    hold.arrived += rows.length;
    updateJumpLatest();
  } else if (followLatest) scrollToLatest();
}

// A line that names the player brings a faded overlay back to full opacity
// for a while (the sheet reads body[data-mentioned]).
const MENTION_WAKE_MS = 6000;
let mentionWake = null;
function wakeForMention() {
  clearTimeout(mentionWake);
  document.body.dataset.mentioned = '1';
  mentionWake = setTimeout(() => delete document.body.dataset.mentioned, MENTION_WAKE_MS);
}

// A system line carries a mark and a look of its own, which no player text
// can produce; its text still reads "[system] {text}".
function systemRow(text) {
  const row = document.createElement('p');
  row.className = 'msg-row msg-system';
  const mark = document.createElement('span');
  mark.className = 'msg-system-mark';
  mark.setAttribute('aria-hidden', 'true');
  const label = document.createElement('span');
  label.className = 'msg-system-label';
  label.textContent = '[system]';
  const body = document.createElement('span');
  body.className = 'msg-system-text';
  body.textContent = text;
  row.append(mark, label, ' ', body);
  return row;
}

export function appendSystemLine(text) {
  if (!messageList) return;
  appendRows([systemRow(text)]);
}

export function onAuthorClick(handler) {
  authorClickHandler = handler;
}

function authorClicked(event, line) {
  event.stopPropagation();
  const box = event.currentTarget.getBoundingClientRect();
  const player = {
    userId: line.userId || null,
    displayName: line.author,
    messageId: line.messageId ?? null,
    anchorX: box.left + box.width / 2,
    anchorY: box.bottom,
  };
  selectPlayer(player);
  authorClickHandler?.(player.anchorX, player.anchorY);
}

// line: { author, content, color, userId, messageId }; an empty author gets no
// author element. Name and text are each isolated in their own direction, so
// that neither can turn the other around.
function chatRow(line) {
  const row = document.createElement('p');
  row.className = 'msg-row msg-chat';
  row.dir = 'auto';
  if (line.author !== '') {
    const author = document.createElement('span');
    author.className = 'msg-author';
    author.dir = 'auto';
    author.textContent = `${line.author} `;
    if (typeof line.color === 'string' && line.color !== '') author.style.color = line.color;
    if (line.userId != null && line.userId !== '') author.dataset.userId = String(line.userId);
    if (line.messageId != null && line.messageId !== '') author.dataset.messageId = String(line.messageId);
    author.style.cursor = 'pointer';
    author.addEventListener('click', (event) => authorClicked(event, line));
    row.append(author);
  }
  const text = document.createElement('span');
  text.className = 'msg-text';
  text.dir = 'auto';
  text.textContent = line.content ?? '';
  row.append(text);
  if (isMention(line)) row.classList.add('msg-mention');
  return row;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A name counts only as a whole word: neither letter, digit nor underscore
// on either side (in any script), so "Ayla" is not found in "Aylana".
export function mentionPattern(name) {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (trimmed === '') return null;
  return new RegExp(`(?<![\\p{L}\\p{N}_])@?${escapeRegExp(trimmed)}(?![\\p{L}\\p{N}_])`, 'iu');
}

// A line of another player that names the signed-in one.
function isMention(line) {
  if (!me.mention || typeof line.content !== 'string') return false;
  if (me.id != null && line.userId != null && String(line.userId) === String(me.id)) return false;
  return me.mention.test(line.content);
}

export function appendChatLine(line) {
  if (!messageList) return;
  appendRows([chatRow(line)]);
}

// The first colour candidate that is present; an empty text counts as present
// (and leaves the sheet's colour).
export function pickAuthorColor(row) {
  for (const key of ['class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color']) {
    if (row?.[key] != null) return row[key];
  }
  return null;
}

const isKnown = (id) => lineById.has(String(id)) || hiddenIds.has(String(id));
const isBlocked = (userId) => userId != null && blockedUsers.has(String(userId));

function noteHidden(id) {
  hiddenIds.add(String(id));
  if (hiddenIds.size > MAX_LINES) hiddenIds.delete(hiddenIds.values().next().value);
}

// The row of a message's chat line, or null when the message has a line
// already or its author is blocked; either way the cache holds a feed row it
// shows. `fallbackUserId` stands in for a row without an author id.
function lineForMessage(messageId, line) {
  if (messageId == null || isKnown(messageId)) return null;
  if (isBlocked(line.userId)) {
    noteHidden(messageId);
    return null;
  }
  const row = chatRow(line);
  lineById.set(String(messageId), row);
  lineMessage.set(row, messageId);
  return row;
}

function feedRowLine(row, fallbackUserId = null) {
  if (row?.id == null) return null;
  const line = lineForMessage(row.id, {
    author: row.display_name ?? 'Unknown',
    content: row.content ?? '',
    color: pickAuthorColor(row),
    userId: row.user_id ?? fallbackUserId ?? null,
    messageId: row.id,
  });
  if (line) messageCache.set(row.id, row);
  else if (lineById.has(String(row.id))) messageCache.set(row.id, row);
  return line;
}

function clearList() {
  listGeneration += 1;
  dropQueuedLines();
  messageList?.replaceChildren();
  divider = null;
  if (away) away = { count: 0, mentions: 0 };
  updateJumpLatest();
  lineById.clear();
  hiddenIds.clear();
  skippedBelow = null;
  blockedUsers.clear();
  blocksRead = false;
  me = { id: null, mention: null };
}

// Reads whom the signed-in player blocks. A failure leaves every line shown
// and is tried again at the next catch-up.
async function readBlocks(client, generation) {
  const { data: session } = await restoreSession(client);
  const myId = session?.user?.id ?? null;
  const [{ data, error }] = await Promise.all([
    myId ? blockedPlayers(client, myId) : { data: [], error: null },
    readMyName(client, myId, generation),
  ]);
  if (generation !== listGeneration) return;
  if (error) {
    console.warn('[overlay] blocked players could not be read:', error);
    return;
  }
  blockedUsers.clear();
  for (const id of data) blockedUsers.add(String(id));
  blocksRead = true;
}

// The signed-in player's display name, for marking the lines that name them.
// Without it (no session, a failed read) no line is marked.
async function readMyName(client, myId, generation) {
  if (!myId) return;
  const { data, error } = await profileById(client, myId);
  if (generation !== listGeneration) return;
  if (error) console.warn('[overlay] the display name could not be read:', error);
  me = { id: myId, mention: error ? null : mentionPattern(data?.display_name) };
}

// The player menu blocked this player (or found them blocked): from now on
// none of their lines is added. The lines already shown stay, so that the
// player can still open the menu, the card and the profile from them, and
// unblock.
export function hidePlayer(userId) {
  if (userId == null || userId === '') return;
  blockedUsers.add(String(userId));
}

// Unblocked: their lines are added again from now on (what they wrote while
// blocked stays out, also from a catch-up).
export function showPlayer(userId) {
  if (userId == null) return;
  blockedUsers.delete(String(userId));
}

// ---- what arrived while the player was away ----

// The skip line of a catch-up stands for the messages it skipped, and stays
// as the oldest unseen line above the ones shown.
function noteArrived(rows, skipped) {
  away.count += skipped;
  for (const row of rows) {
    if (row.classList.contains('msg-chat')) {
      away.count += 1;
      if (row.classList.contains('msg-mention')) away.mentions += 1;
      unseenRows.add(row);
    } else if (skipped > 0 && row === rows[0]) {
      unseenRows.add(row);
    }
  }
}

export function dividerText(count, mentions) {
  const text = `${count.toLocaleString('en-US')} new since you looked`;
  if (mentions === 0) return text;
  return `${text}, ${mentions.toLocaleString('en-US')} ${mentions === 1 ? 'mentions' : 'mention'} you`;
}

function removeDivider() {
  if (!divider) return;
  divider.row.remove();
  divider = null;
  updateJumpLatest();
}

// The overlay was hidden, or went into glance mode: from now on arriving
// lines are counted. An earlier divider has been looked at.
export function markAway() {
  if (away) return;
  removeDivider();
  away = { count: 0, mentions: 0 };
  unseenRows = new WeakSet();
}

// The overlay is back: a divider goes above the oldest line that arrived
// meanwhile and is still in the list (older ones may have left the list).
export function markBack() {
  if (!away) return;
  const { count, mentions } = away;
  away = null;
  if (count === 0 || !messageList) return;
  let first = messageList.firstElementChild;
  while (first && !unseenRows.has(first)) first = first.nextElementSibling;
  const row = document.createElement('div');
  row.className = 'unread-divider';
  row.setAttribute('role', 'separator');
  row.textContent = dividerText(count, mentions);
  if (first) messageList.insertBefore(row, first);
  else messageList.append(row);
  divider = { row, count };
  if (followLatest) scrollToLatest({ jump: true });
  updateJumpLatest();
}

// The player sent a message: they have seen the list.
export function dismissUnread() {
  removeDivider();
}

// The player's own scroll took the divider out of view: up past it (it is
// below what they read), or, away from the newest line, down past it.
function dropDividerScrolledPast(movedUp) {
  if (!divider?.row.isConnected) return;
  const view = messageList.getBoundingClientRect();
  const box = divider.row.getBoundingClientRect();
  if ((movedUp && box.top >= view.bottom) || (!movedUp && !followLatest && box.bottom <= view.top)) removeDivider();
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
  const [, { data, error }] = await Promise.all([readBlocks(client, generation), feedLatest(client, channel)]);
  if (generation !== listGeneration) return;
  if (error) {
    console.error(error);
    appendSystemLine('Failed to load messages from Orvane.');
    return;
  }
  appendSystemLine('Connected. Showing latest messages.');
  appendRows([...(data ?? [])].reverse().map((row) => feedRowLine(row)).filter(Boolean));
  scrollToLatest();
}

// The id at or below which a catch-up need not look: the 50th newest message
// known, or the last skip; null when nothing is known.
function catchUpFloor() {
  // A line whose row came without an id ("") has no place in the id order.
  const known = [...lineById.keys(), ...hiddenIds].filter((id) => /^\d+$/.test(id)).map(Number);
  let floor = null;
  if (known.length > 0) {
    known.sort((a, b) => b - a);
    floor = known[Math.min(CATCH_UP_OVERLAP, known.length) - 1];
  }
  if (skippedBelow !== null && (floor === null || skippedBelow > floor)) floor = skippedBelow;
  return floor;
}

async function runCatchUp(client, subscription) {
  const generation = listGeneration;
  const current = () => generation === listGeneration && subscription === liveSubscription;
  if (!blocksRead) await readBlocks(client, generation);
  if (!current()) return;
  const floor = catchUpFloor();
  // With nothing known (an empty channel, a failed load), the newest lines;
  // else everything above the floor, enough of it to tell a flood.
  const limit = floor === null ? MISSED_SHOWN : CATCH_UP_OVERLAP + MISSED_LIMIT + 1;
  const { data: found, error } = await feedIdsAbove(client, subscription.channel, floor, limit);
  if (!current()) return;
  if (error) {
    console.warn('[overlay] catch-up of missed messages failed:', error);
    return;
  }
  const unseen = [];
  for (const row of found.rows) {
    if (isKnown(row.id) || arriving.has(String(row.id))) continue;
    if (isBlocked(row.user_id)) noteHidden(row.id);
    else unseen.push(row);
  }
  // Only part of what is above the floor came back: the rest, less what is
  // known, was missed too.
  let missed = unseen.length;
  if (floor !== null && found.rows.length < found.total) {
    const knownAbove = [...lineById.keys(), ...hiddenIds, ...arriving].filter((id) => Number(id) > floor).length;
    missed = Math.max(missed, found.total - knownAbove);
  }
  let wanted = unseen;
  let skipped = 0;
  if (floor !== null && missed > MISSED_LIMIT) {
    wanted = unseen.slice(0, MISSED_SHOWN);
    skipped = missed - wanted.length;
    skippedBelow = Math.max(skippedBelow ?? -Infinity, Math.min(...wanted.map((row) => Number(row.id))));
  }
  if (wanted.length === 0) return;
  const { data: rows, error: rowsError } = await feedRows(
    client,
    wanted.map((row) => row.id),
  );
  if (!current()) return;
  if (rowsError) {
    console.warn('[overlay] catch-up of missed messages failed:', rowsError);
    return;
  }
  const added = (rows ?? []).map((row) => feedRowLine(row)).filter(Boolean);
  if (skipped > 0) {
    added.unshift(systemRow(`${skipped.toLocaleString('en-US')} earlier messages were skipped; showing the newest ${MISSED_SHOWN}.`));
  }
  appendRows(added, { skipped });
}

// Fetches what was published since the lines shown, overlapping them, and
// adds the lines missing in one batch, in id order (the newest 50 when
// nothing is known yet). Runs each time the subscription is confirmed and the
// page comes back into view, so that messages published while it was being
// set up or while the connection was down are not lost.
function catchUp(subscription) {
  const earlier = catchUpInFlight;
  const run = (async () => {
    await loadInFlight;
    await earlier;
    const client = backendClient();
    if (!client || subscription !== liveSubscription) return;
    await runCatchUp(client, subscription);
  })();
  catchUpInFlight = run.catch(() => {});
  return run;
}

// The rows of live changes are asked for one request at a time: a lone
// change's row at once, and the changes that come while a request is out
// together in the next one. A burst of a thousand changes is then a handful
// of requests instead of a thousand at once.
const ROWS_PER_REQUEST = 100;
let rowBatch = null;
let rowRequests = Promise.resolve();

// Resolves { data: row or null, error } for one change.
function fetchLiveRow(client, id) {
  if (!rowBatch || rowBatch.client !== client || rowBatch.ids.length >= ROWS_PER_REQUEST) {
    const batch = { client, ids: [] };
    batch.answer = rowRequests.then(async () => {
      // From here on the batch is closed; later changes start the next one.
      if (rowBatch === batch) rowBatch = null;
      if (batch.ids.length === 1) {
        const { data, error } = await feedRow(client, batch.ids[0]);
        return { rows: data ? [data] : [], error };
      }
      const { data, error } = await feedRows(client, batch.ids);
      return { rows: data ?? [], error };
    });
    rowRequests = batch.answer.catch(() => {});
    rowBatch = batch;
  }
  const batch = rowBatch;
  batch.ids.push(id);
  return batch.answer.then(({ rows, error }) => {
    if (error) return { data: null, error };
    return { data: rows.find((row) => String(row.id) === String(id)) ?? null, error: null };
  });
}

// Each change's row is asked for at once (see fetchLiveRow), and its line
// waits for the lines of the changes before it.
function onInsert(subscription, inserted) {
  if (subscription !== liveSubscription || inserted?.id == null) return undefined;
  const client = backendClient();
  const generation = listGeneration;
  const fetched = fetchLiveRow(client, inserted.id);
  const earlier = insertsInOrder;
  const key = String(inserted.id);
  arriving.add(key);
  const run = (async () => {
    const { data: row, error } = await fetched;
    await earlier;
    // A load or catch-up under way adds older messages first (and reads the
    // blocks the line must respect).
    await loadInFlight;
    await catchUpInFlight;
    if (generation !== listGeneration || subscription !== liveSubscription) return;
    const line =
      !error && row
        ? feedRowLine(row, inserted.user_id)
        : lineForMessage(inserted.id, {
            author: 'Unknown',
            content: inserted.content ?? '',
            color: null,
            userId: inserted.user_id ?? null,
            messageId: inserted.id,
          });
    if (line) queueLine(line);
  })().finally(() => arriving.delete(key));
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
// Hidden, the player is away until the page is shown again.
export function catchUpOnShow() {
  if (document.visibilityState !== 'visible') {
    markAway();
    return;
  }
  if (followLatest) scrollToLatest({ jump: true });
  void lookAgain();
}

// The player looks at the list again: what was published meanwhile is
// fetched first, so that the divider counts it too.
export async function lookAgain() {
  const wasAway = away;
  if (liveSubscription?.handle) await catchUp(liveSubscription);
  if (away === wasAway) markBack();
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
    setCurrentChannel('global');
    appendSystemLine('That channel is coming soon. Staying in #global for now.');
    closePopups();
    return;
  }
  setCurrentChannel('global');
  closePopups();
  setFollowLatest(true);
  void loadChannel(currentChannel);
  subscribeChannel(currentChannel);
}
