// The scaled transport of the feed, for communities too large for the live
// one: the website's head of the channel is polled while the page is shown
// (every 2 s while lines come; once the channel has been quiet for 30 s,
// every 30 s while the nudge channel is joined and every 15 s while it is
// not; never while hidden), and the pieces it lacks are fetched. A CDN
// in front of the website serves the same few answers to every player, so
// neither the realtime quota nor the database sees the players multiplied
// by the lines. A nudge on a private realtime channel, sent by the database
// when a line breaks a quiet spell, wakes a slow poll at once; without it
// (a refused socket, a quota reached) the poll still finds every line.
//
// Lines have gapless positions in publishing order: knowing the newest
// position handed on, a poll knows exactly what it lacks, after any gap
// (a failed or dropped answer, a sleep, a hidden page). A head that is
// stale, from another channel or malformed is dropped and asked for again;
// it never shows a line twice nor out of order.

import { feedHead, feedPiece, subscribeWake, unsubscribe } from '../lib/backend.js';
import { setConnectionState } from './connection.js';
import { appendSystemLine } from './message-list.js';
import { backendClient } from './state.js';

const ACTIVE_POLL_MS = 2000;
const QUIET_POLL_MS = 15000;
// Quiet, with the nudge channel joined: the nudge wakes the page when a
// line comes, so the poll only stands in for a nudge lost on the way.
const NUDGED_QUIET_POLL_MS = 30000;
// Without a new line for this long the channel counts as quiet. The
// database nudges after 20 s without a line: an overlay that went quiet is
// always woken by the next one.
const QUIET_AFTER_MS = 30000;
// A nudge names the position that woke it; until the head shows it (the
// website reads the database once a second) the poll comes sooner.
const CATCH_UP_POLL_MS = 1000;
// Polls failing for this long are a lost connection (a single dropped
// answer is not).
const LOST_AFTER_MS = 6000;
const RETRY_MAX_MS = 15000;
// More missed than this and only the newest SHOWN are added, under a line
// that says how many were skipped (as the live feed's catch-up does).
const MISSED_LIMIT = 200;
const SHOWN = 50;
const WAKE_REJOIN_MS = [5000, 15000, 30000, 60000];
// Positions remembered for removals and for lines taken back.
const REMEMBERED = 2000;

// A feed row from a line of the website and its author's columns.
function rowOf(line, authors, channel) {
  const author = line.user_id != null ? (authors?.[line.user_id] ?? {}) : {};
  return {
    ...author,
    id: line.id,
    channel,
    created_at: line.created_at ?? null,
    content: line.content,
    user_id: line.user_id,
    position: line.position,
  };
}

// The lines of positions `from`..`to` (at most), oldest first, from the head
// and the complete pieces below it; null when an answer failed.
async function linesBetween(channel, head, from, to) {
  const size = head.piece_size;
  const rows = head.lines.filter((l) => l.position >= from && l.position <= to).map((l) => rowOf(l, head.authors, channel));
  // Where the head begins: it says so (its first lines may have been taken
  // back), else its first line does.
  const headFirst = Number.isSafeInteger(head.first) && head.first >= 1 && head.first <= head.latest + 1
    ? Math.min(head.first, head.lines.length ? head.lines[0].position : Infinity)
    : head.lines.length ? head.lines[0].position : head.latest + 1;
  // What the head does not hold comes from the pieces that hold it (all of
  // them complete: the newest piece is always in the head whole).
  const upTo = Math.min(headFirst - 1, to);
  const below = [];
  for (let k = Math.floor((from - 1) / size); from <= upTo && k * size + 1 <= upTo; k += 1) {
    const { data: piece, error } = await feedPiece(channel, k, size);
    if (error) {
      console.warn('[overlay] the feed could not be read:', error);
      return null;
    }
    for (const line of piece.lines) {
      if (line.position >= from && line.position <= to && line.position < headFirst) below.push(rowOf(line, piece.authors, channel));
    }
  }
  return [...below, ...rows];
}

// The newest `count` lines of the channel (fewer when it has fewer), by
// pieces backwards from the head; null when an answer failed.
async function newestLines(channel, head, count) {
  const from = Math.max(1, head.latest - count + 1);
  return linesBetween(channel, head, from, head.latest);
}

// The lines the last load showed (channel, and position -> message id), so
// that the transport that goes on from it can take them back too.
let loaded = { channel: null, ids: new Map() };

// For the feed's load: { data: { rows (oldest first), position }, error }.
export async function latestLines(channel, count) {
  const { data: head, error } = await feedHead(channel);
  if (error) return { data: null, error };
  const rows = await newestLines(channel, head, count);
  if (!rows) return { data: null, error: { message: 'the feed could not be read', code: 'feed' } };
  // Lines taken back stay out, also of a piece a cache kept from before.
  const removed = new Set(head.removed);
  const shown = rows.filter((row) => !removed.has(row.position));
  loaded = { channel, ids: new Map(shown.map((row) => [row.position, row.id])) };
  return { data: { rows: shown, position: head.latest }, error: null };
}

// Opens the scaled feed of `channel`. The feed's hooks:
//   ticket()           taken before each poll, handed back with its rows
//   settled()          resolves once the feed's own loads are done
//   startAfter()       the position the last load ended at, or null
//   onRows(rows, { skipped, ticket })   new rows in order (skipped: how
//                      many older ones were left out)
//   onRemoved(ids)     lines taken back (message ids)
// Returns { kind: 'scaled', channel, arriving, isJoined(), refresh(), stop() }.
export function openScaledFeed(channel, hooks) {
  const feed = {
    kind: 'scaled',
    channel,
    hooks,
    open: true,
    // The newest position handed on (null until the first poll).
    have: null,
    lastNewAt: Date.now(),
    sawHead: false,
    lastOkAt: Date.now(),
    live: false,
    timer: null,
    dueAt: 0,
    polling: null,
    again: false,
    failures: 0,
    wakeTo: 0,
    wake: { handle: null, joined: false, retries: 0, timer: null },
    // Position -> message id of lines handed on, and positions taken back.
    ids: new Map(),
    removed: new Set(),
    arriving: new Set(),
    isJoined: () => feed.live,
    refresh: () => pollNow(feed),
    stop: () => stopScaled(feed),
  };
  setConnectionState('connecting');
  void pollNow(feed);
  void joinWake(feed);
  return feed;
}

function stopScaled(feed) {
  if (!feed.open) return;
  feed.open = false;
  clearTimeout(feed.timer);
  clearTimeout(feed.wake.timer);
  if (feed.wake.handle) void unsubscribe(backendClient(), feed.wake.handle);
  feed.wake.handle = null;
  setConnectionState('stopped');
}

const shown = () => document.visibilityState === 'visible';

function schedule(feed) {
  clearTimeout(feed.timer);
  feed.timer = null;
  if (!feed.open || !shown()) return;
  const quietPoll = feed.wake.joined ? NUDGED_QUIET_POLL_MS : QUIET_POLL_MS;
  let delay = Date.now() - feed.lastNewAt < QUIET_AFTER_MS ? ACTIVE_POLL_MS : quietPoll;
  // A failed poll is tried again as soon as a normal one would come; only
  // failing again and again spaces the tries out.
  if (feed.failures > 0) delay = Math.min(ACTIVE_POLL_MS * 2 ** Math.max(0, feed.failures - 2), RETRY_MAX_MS);
  else if (feed.have !== null && feed.have < feed.wakeTo) delay = CATCH_UP_POLL_MS;
  feed.dueAt = Date.now() + delay;
  feed.timer = setTimeout(() => void pollNow(feed), delay);
}

// Polls at once (or right after the poll under way); resolves when done.
function pollNow(feed) {
  if (!feed.open) return Promise.resolve();
  if (feed.polling) {
    feed.again = true;
    return feed.polling;
  }
  clearTimeout(feed.timer);
  feed.polling = (async () => {
    try {
      do {
        feed.again = false;
        if (!shown()) break;
        await poll(feed);
      } while (feed.again && feed.open);
    } finally {
      feed.polling = null;
      schedule(feed);
    }
  })();
  return feed.polling;
}

function failed(feed, error) {
  feed.failures += 1;
  if (feed.failures === 1 || feed.failures % 10 === 0) console.warn('[overlay] the feed could not be read:', error);
  if (Date.now() - feed.lastOkAt >= LOST_AFTER_MS && feed.live) {
    feed.live = false;
    setConnectionState('reconnecting');
  }
}

async function poll(feed) {
  await feed.hooks.settled();
  if (!feed.open) return;
  const ticket = feed.hooks.ticket();
  if (feed.have === null) {
    feed.have = feed.hooks.startAfter();
    if (feed.have !== null && loaded.channel === feed.channel) for (const [position, id] of loaded.ids) remember(feed.ids, position, id);
  }
  const { data: head, error } = await feedHead(feed.channel);
  if (!feed.open) return;
  if (error) return failed(feed, error);
  let rows = [];
  let skipped = 0;
  // A head older than what was handed on (a stale copy in a cache) has
  // nothing new.
  if (feed.have === null || head.latest > feed.have) {
    const missed = feed.have === null ? 0 : head.latest - feed.have;
    const fromNewest = feed.have === null || missed > MISSED_LIMIT;
    const fetched = fromNewest
      ? await newestLines(feed.channel, head, SHOWN)
      : await linesBetween(feed.channel, head, feed.have + 1, head.latest);
    if (!feed.open) return;
    if (!fetched) return failed(feed, { message: 'a piece of the feed could not be read' });
    rows = fetched;
    if (feed.have !== null && fromNewest) skipped = Math.max(0, missed - rows.length);
  }
  feed.failures = 0;
  feed.lastOkAt = Date.now();
  if (!feed.live) {
    feed.live = true;
    setConnectionState('live');
    appendSystemLine(`Live updates for #${feed.channel} ready.`);
  }
  takeRemovals(feed, head.removed);
  if (head.latest > (feed.have ?? -1)) feed.have = head.latest;
  rows = rows.filter((row) => !feed.removed.has(row.position));
  for (const row of rows) remember(feed.ids, row.position, row.id);
  if (rows.length > 0 || skipped > 0) {
    feed.lastNewAt = Date.now();
    feed.hooks.onRows(rows, { skipped, ticket });
  }
  if (!feed.sawHead) {
    // Until the first head the channel counts as active; from then on its
    // newest line says whether it is (a channel that was quiet before the
    // page opened is polled slowly from the start: the nudge wakes it).
    feed.sawHead = true;
    const newest = Date.parse(head.lines.at(-1)?.created_at ?? '');
    feed.lastNewAt = Number.isFinite(newest) ? Math.min(Date.now(), newest) : 0;
  }
}

function remember(map, key, value) {
  map.set(key, value);
  if (map.size > REMEMBERED) map.delete(map.keys().next().value);
}

function takeRemovals(feed, removed) {
  const ids = [];
  for (const position of removed) {
    if (feed.removed.has(position)) continue;
    feed.removed.add(position);
    if (feed.removed.size > REMEMBERED) feed.removed.delete(feed.removed.values().next().value);
    if (feed.ids.has(position)) ids.push(feed.ids.get(position));
  }
  if (ids.length > 0) feed.hooks.onRemoved(ids);
}

// ---- the nudge ----

function onWake(feed, payload) {
  if (!feed.open) return;
  const position = Number(payload?.position);
  if (Number.isSafeInteger(position)) feed.wakeTo = Math.max(feed.wakeTo, position);
  feed.lastNewAt = Date.now();
  void pollNow(feed);
}

// The nudge only hastens the poll: a channel the server closes (a quota
// reached, a token run out) is joined again after a while, and nothing of it
// reaches the player.
function onWakeStatus(feed, status, err) {
  if (!feed.open) return;
  const joined = status === 'SUBSCRIBED';
  if (joined !== feed.wake.joined) {
    feed.wake.joined = joined;
    // Without the nudge a quiet channel is polled sooner: from now on.
    if (!joined && !feed.polling && feed.timer && feed.dueAt - Date.now() > QUIET_POLL_MS) schedule(feed);
  }
  if (status === 'SUBSCRIBED') {
    feed.wake.retries = 0;
  } else if (status === 'CLOSED') {
    feed.wake.handle = null;
    if (feed.wake.timer) return;
    const delay = WAKE_REJOIN_MS[Math.min(feed.wake.retries, WAKE_REJOIN_MS.length - 1)];
    feed.wake.retries += 1;
    feed.wake.timer = setTimeout(() => {
      feed.wake.timer = null;
      void joinWake(feed);
    }, delay);
  } else if (err) {
    console.warn(`[overlay] feed nudges: ${status}`, err);
  }
}

async function joinWake(feed) {
  if (!feed.open) return;
  const client = backendClient();
  const { data: handle, error } = await subscribeWake(
    client,
    feed.channel,
    (payload) => onWake(feed, payload),
    (status, err) => onWakeStatus(feed, status, err),
  );
  if (error || !handle) {
    console.warn('[overlay] feed nudges could not be opened:', error);
    return;
  }
  if (!feed.open) {
    void unsubscribe(client, handle);
    return;
  }
  feed.wake.handle = handle;
}
