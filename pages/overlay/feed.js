// The channel feed: the load of the newest messages, the transport of new
// ones and the catch-up after any gap, which message becomes which line
// (each once, in order, never one of a blocked player), and the channel
// selector. The list itself is message-list.js's, the lines are built by
// lines.js. The transport is chosen at build time: live.js (realtime
// changes, and a catch-up by id here after any gap) or scaled.js (the
// website's cacheable feed, which finds what it lacks by itself).

import { backendSettings, blockedPlayers, feedIdsAbove, feedLatest, feedRows, profileById, restoreSession } from '../lib/backend.js';
import { rememberAuthors } from './authors.js';
import { whileCatchingUp } from './connection.js';
import { chatRow, forgetSignedInPlayer, pickAuthorColor, setSignedInPlayer, systemRow } from './lines.js';
import { openLiveFeed } from './live.js';
import {
  MAX_LINES,
  appendRows,
  appendSystemLine,
  awayMark,
  clearRows,
  hasMessageList,
  isFollowingLatest,
  markAway,
  markBack,
  onRowsLeaving,
  queueLine,
  removeLines,
  scrollToLatest,
  setFollowLatest,
} from './message-list.js';
import { latestLines, openScaledFeed } from './scaled.js';
import { closePopups } from './popups.js';
import { backendClient, currentChannel, messageCache, setCurrentChannel } from './state.js';

// A catch-up looks again at the messages above the 50th newest one known, so
// a message whose id was taken before those of lines already shown, but that
// was published after them (two approvals at once), is still found.
const CATCH_UP_OVERLAP = 50;
// More missed than this and only the newest MISSED_SHOWN are added, under one
// line that says how many were skipped.
const MISSED_LIMIT = 200;
const MISSED_SHOWN = 50;
// Lines a load shows.
const FEED_SHOWN = 50;

// The chat lines of the list by message id (a message gets at most one line),
// and the message id of each line.
const lineById = new Map();
const lineMessage = new WeakMap();
// Messages known but not shown because their author is blocked, so that a
// catch-up does not count them as missed, nor show them after an unblock.
const hiddenIds = new Set();
// After a skip the catch-up never looks at or below this id again.
let skippedBelow = null;
// The players whose lines are not added (user ids), read at each load.
const blockedUsers = new Set();
let blocksRead = false;
// Bumped whenever the list is cleared; answers that were asked for an older
// list are dropped instead of being added to the new one.
let listGeneration = 0;
let loadInFlight = Promise.resolve();
let catchUpInFlight = Promise.resolve();

const SCALED = backendSettings.feed === 'scaled';

// The transport of the channel shown (see live.js, scaled.js), or null.
let liveFeed = null;
// Where the last load of the scaled feed ended (its newest position), for
// the transport to go on from; null before or after a failed one.
let loadedPosition = null;

// A line that leaves the list takes its message with it.
onRowsLeaving((row) => {
  if (!lineMessage.has(row)) return;
  const messageId = lineMessage.get(row);
  lineById.delete(String(messageId));
  messageCache.delete(messageId);
});

const isKnown = (id) => lineById.has(String(id)) || hiddenIds.has(String(id));
const isBlocked = (userId) => userId != null && blockedUsers.has(String(userId));

function noteHidden(id) {
  hiddenIds.add(String(id));
  if (hiddenIds.size > MAX_LINES) hiddenIds.delete(hiddenIds.values().next().value);
}

// The row of a message's chat line, or null when the message has a line
// already or its author is blocked.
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

// A feed row's line; the cache then holds the row of every line shown.
// `fallbackUserId` stands in for a row without an author id.
function feedRowLine(row, fallbackUserId = null) {
  if (row?.id == null) return null;
  const line = lineForMessage(row.id, {
    author: row.display_name ?? 'Unknown',
    content: row.content ?? '',
    color: pickAuthorColor(row),
    userId: row.user_id ?? fallbackUserId ?? null,
    messageId: row.id,
    createdAt: row.created_at ?? null,
  });
  if (line) messageCache.set(row.id, row);
  else if (lineById.has(String(row.id))) messageCache.set(row.id, row);
  return line;
}

function clearList() {
  listGeneration += 1;
  clearRows();
  lineById.clear();
  hiddenIds.clear();
  skippedBelow = null;
  loadedPosition = null;
  blockedUsers.clear();
  blocksRead = false;
  forgetSignedInPlayer();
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
  setSignedInPlayer(myId, error ? null : data?.display_name);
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

export function loadChannel(channel) {
  const run = load(channel);
  loadInFlight = run.catch(() => {});
  return run;
}

async function load(channel) {
  const client = backendClient();
  if (!client || !hasMessageList()) return;
  clearList();
  messageCache.clear();
  setFollowLatest(true);
  appendSystemLine(`Loading #${channel}…`);
  const generation = listGeneration;
  const [, { data, error }] = await Promise.all([readBlocks(client, generation), newestMessages(client, channel)]);
  if (generation !== listGeneration) return;
  if (error) {
    console.error(error);
    appendSystemLine('Failed to load messages from Orvane.', 'warning');
    return;
  }
  appendSystemLine('Connected. Showing latest messages.');
  rememberAuthors(data.rows);
  loadedPosition = data.position;
  appendRows(data.rows.map((row) => feedRowLine(row)).filter(Boolean));
  scrollToLatest();
}

// The newest messages of the channel, oldest first: { data: { rows,
// position }, error }, position being where the scaled feed goes on from.
async function newestMessages(client, channel) {
  if (SCALED) return latestLines(channel, FEED_SHOWN);
  const { data, error } = await feedLatest(client, channel);
  if (error) return { data: null, error };
  return { data: { rows: [...(data ?? [])].reverse(), position: null }, error: null };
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

async function runCatchUp(client, live) {
  const generation = listGeneration;
  const current = () => generation === listGeneration && live === liveFeed;
  if (!blocksRead) await readBlocks(client, generation);
  if (!current()) return;
  const floor = catchUpFloor();
  // With nothing known (an empty channel, a failed load), the newest lines;
  // else everything above the floor, enough of it to tell a flood.
  const limit = floor === null ? MISSED_SHOWN : CATCH_UP_OVERLAP + MISSED_LIMIT + 1;
  const { data: found, error } = await feedIdsAbove(client, live.channel, floor, limit);
  if (!current()) return;
  if (error) {
    console.warn('[overlay] catch-up of missed messages failed:', error);
    return;
  }
  const unseen = [];
  for (const row of found.rows) {
    if (isKnown(row.id) || live.arriving.has(String(row.id))) continue;
    if (isBlocked(row.user_id)) noteHidden(row.id);
    else unseen.push(row);
  }
  // Only part of what is above the floor came back: the rest, less what is
  // known, was missed too.
  let missed = unseen.length;
  if (floor !== null && found.rows.length < found.total) {
    const knownAbove = [...lineById.keys(), ...hiddenIds, ...live.arriving].filter((id) => Number(id) > floor).length;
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
    added.unshift(
      systemRow(`${skipped.toLocaleString('en-US')} earlier messages were skipped; showing the newest ${MISSED_SHOWN}.`, 'warning'),
    );
  }
  appendRows(added, { skipped });
}

// Fetches what was published since the lines shown, overlapping them, and
// adds the lines missing in one batch, in id order (the newest 50 when
// nothing is known yet). Runs each time the subscription is confirmed and the
// page comes back into view, so that messages published while it was being
// set up or while the connection was down are not lost.
function catchUp(live) {
  const earlier = catchUpInFlight;
  const run = (async () => {
    await loadInFlight;
    await earlier;
    const client = backendClient();
    if (!client || live !== liveFeed) return;
    await runCatchUp(client, live);
  })();
  catchUpInFlight = run.catch(() => {});
  return run;
}

// A live message's line; without its row (a failed request) the change's own
// fields stand in for it.
function addLiveRow(inserted, row, generation) {
  if (generation !== listGeneration) return;
  const line = row
    ? feedRowLine(row, inserted.user_id)
    : lineForMessage(inserted.id, {
        author: 'Unknown',
        content: inserted.content ?? '',
        color: null,
        userId: inserted.user_id ?? null,
        messageId: inserted.id,
        createdAt: inserted.created_at ?? null,
      });
  if (line) queueLine(line);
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
  if (isFollowingLatest()) scrollToLatest({ jump: true });
  void lookAgain();
}

// The player looks at the list again: what was published meanwhile is
// fetched first, so that the divider counts it too.
export async function lookAgain() {
  const wasAway = awayMark();
  if (liveFeed?.kind === 'scaled') await liveFeed.refresh();
  else if (liveFeed?.isJoined()) await catchUp(liveFeed);
  if (awayMark() === wasAway) markBack();
}

// The rows a scaled feed's poll brought, in order, as one batch (after a
// skip, under the line that says how many were left out).
function addScaledRows(rows, { skipped, ticket }) {
  if (ticket !== listGeneration) return;
  rememberAuthors(rows);
  const added = rows.map((row) => feedRowLine(row)).filter(Boolean);
  if (skipped > 0) {
    added.unshift(
      systemRow(`${skipped.toLocaleString('en-US')} earlier messages were skipped; showing the newest ${MISSED_SHOWN}.`, 'warning'),
    );
  }
  appendRows(added, { skipped });
}

// Lines taken back leave the list and never come back.
function removeMessages(ids) {
  const leaving = [];
  for (const id of ids) {
    const row = lineById.get(String(id));
    if (row) leaving.push(row);
    noteHidden(id);
  }
  removeLines(leaving);
}

export function subscribeChannel(channel) {
  if (!backendClient()) return;
  stopLiveUpdates();
  if (SCALED) {
    let scaled = null;
    scaled = openScaledFeed(channel, {
      ticket: () => listGeneration,
      settled: async () => {
        await loadInFlight;
      },
      startAfter: () => loadedPosition,
      onRows: (rows, batch) => {
        if (scaled === liveFeed) addScaledRows(rows, batch);
      },
      onRemoved: (ids) => {
        if (scaled === liveFeed) removeMessages(ids);
      },
    });
    liveFeed = scaled;
    return;
  }
  let live = null;
  live = openLiveFeed(channel, {
    ticket: () => listGeneration,
    settled: async () => {
      // A load or catch-up under way adds older messages first (and reads
      // the blocks the line must respect).
      await loadInFlight;
      await catchUpInFlight;
    },
    onRow: (inserted, row, generation) => {
      if (live === liveFeed) addLiveRow(inserted, row, generation);
    },
    // Until what was missed is in, the connection marker stays.
    onJoined: () => void whileCatchingUp(catchUp(live)),
  });
  liveFeed = live;
}

// Removes the live subscription, if any (not awaited).
export function stopLiveUpdates() {
  const live = liveFeed;
  liveFeed = null;
  live?.stop();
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
