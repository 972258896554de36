// The message list as the player sees it: adding rows (live ones in batches),
// the cap on its length, following the newest line or holding still under the
// pointer, the jump control, and the divider above what arrived while the
// player was away. Every feature that tells the player something adds a
// system line here; what the rows mean (which message, whose) is the feed's.

import { recycleRow, systemRow } from './lines.js';
import { noteLinesShown } from './memory.js';
import { currentMessageFontSize } from './text-size.js';

const BOTTOM_SLACK_PX = 5;
// The list keeps this many lines over an evening; the oldest leave.
export const MAX_LINES = 1000;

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

// Told about every row that leaves the list (the feed forgets its message).
let rowsLeavingHandler = null;

// While the player is away (the overlay hidden, or in glance mode): what
// arrived since, { count, mentions }, and the rows it brought; null when the
// player is looking.
let away = null;
let unseenRows = new WeakSet();
// The divider above the oldest line that arrived while away, and what it
// counts: { row, count }, or null.
let divider = null;

export function attachMessageList(list, jumpControl = null) {
  messageList = list ?? null;
  jumpLatest = jumpControl ?? null;
  messageList?.addEventListener('pointermove', holdStill);
  messageList?.addEventListener('pointerleave', releaseHold);
  keepLatestInViewOnResize();
  jumpLatest?.addEventListener('click', (event) => {
    event.preventDefault();
    if (hold) hold.arrived = 0;
    setFollowLatest(true);
    scrollToLatest();
  });
}

export function hasMessageList() {
  return messageList !== null;
}

export function onRowsLeaving(handler) {
  rowsLeavingHandler = handler;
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

export function isFollowingLatest() {
  return followLatest;
}

// The list's own box changes size (the composer shown or hidden for glance
// mode, the window resized): a list that follows the newest line is put
// back at its end at once. A scroll made just before the change (a line
// arriving as glance mode hides the composer) would otherwise leave the
// newest line cut off until the next one comes.
function keepLatestInViewOnResize() {
  if (!messageList || typeof ResizeObserver !== 'function') return;
  let height = messageList.clientHeight;
  new ResizeObserver(() => {
    const now = messageList.clientHeight;
    if (now === height) return;
    height = now;
    if (followLatest && !hold) scrollToLatest({ jump: true });
  }).observe(messageList);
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

// Takes rows out of the list. A player who has scrolled away from the newest
// line keeps what they look at where it is: `anchor` (a row that stays) is
// put back at its place in the viewport. The sheet turns the browser's own
// scroll anchoring off, so that both engines do only this.
function removeRows(rows, anchor) {
  if (rows.length === 0) return;
  const keep = (!followLatest || hold) && anchor?.isConnected ? anchor : null;
  const before = keep?.getBoundingClientRect().top;
  for (const row of rows) {
    rowsLeavingHandler?.(row);
    row.remove();
    unseenRows.delete(row);
    recycleRow(row);
  }
  if (divider && !divider.row.isConnected) {
    divider = null;
    updateJumpLatest();
  }
  if (!keep) return;
  const shift = keep.getBoundingClientRect().top - before;
  if (shift !== 0) setScrollTopAtOnce(messageList.scrollTop + shift);
}

// Takes rows out that were shown (lines taken back), keeping the view of a
// player who has scrolled away from the newest line.
export function removeLines(rows) {
  if (!messageList || rows.length === 0) return;
  const leaving = new Set(rows);
  let anchor = rows.at(-1).nextElementSibling;
  while (anchor && leaving.has(anchor)) anchor = anchor.nextElementSibling;
  removeRows(rows, anchor);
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

export function queueLine(row) {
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
export function appendRows(added, { skipped = 0 } = {}) {
  if (!messageList) return;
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
  noteLinesShown(rows.length);
  if (rows.some((row) => row.classList.contains('msg-mention'))) wakeForMention();
  if (hold) {
    hold.arrived += rows.length;
    updateJumpLatest();
  } else if (followLatest) scrollToLatest();
}

// kind: 'status' (the default), 'warning' or 'refusal' (see lines.js).
export function appendSystemLine(text, kind = 'status') {
  appendRows([systemRow(text, kind)]);
}

// Removes every row (and live rows still waiting to go in); the divider goes
// with them, and what arrives from now on while away is counted afresh.
export function clearRows() {
  dropQueuedLines();
  messageList?.replaceChildren();
  divider = null;
  if (away) away = { count: 0, mentions: 0 };
  updateJumpLatest();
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

function dividerText(count, mentions) {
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

// Which time away this is (an opaque mark, null while the player looks): a
// caller that waited can tell whether the player left again meanwhile.
export function awayMark() {
  return away;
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
