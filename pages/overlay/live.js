// The live transport of the feed: the backend's realtime subscription to new
// messages of a channel (a private channel, which only signed-in players may
// join), joined again when the server closes it. Each change carries the
// message itself; its author's columns come from the author cache (asked
// for once per player, in batches). It hands the feed each new message's
// row in the order the changes came; what becomes a line is the feed's.

import { renewRealtimeAuth, subscribeInserts, unsubscribe } from '../lib/backend.js';
import { authorOf } from './authors.js';
import { setConnectionState } from './connection.js';
import { appendSystemLine } from './message-list.js';
import { backendClient } from './state.js';

// Pauses before subscribing again after the server closed the channel; the
// last one repeats. A successful subscription starts the list over.
const RESUBSCRIBE_DELAYS_MS = [1000, 2000, 5000, 10000];

// Resolves { data: the message's feed row, error } for one change: the
// change's own columns with its author's (none when the author has no
// profile: the line then reads "Unknown").
async function liveRow(client, inserted) {
  const { data: author, error } = await authorOf(client, inserted.user_id);
  if (error) return { data: null, error };
  const { id: _authorId, ...columns } = author ?? {};
  const { id, channel, created_at: createdAt, content, user_id: userId } = inserted;
  return { data: { ...columns, id, channel, created_at: createdAt, content, user_id: userId }, error: null };
}

// Opens the live feed of `channel`. The feed's hooks:
//   ticket()           taken when a change comes, handed back with its row
//   settled()          resolves once the feed's own loads are done, so that
//                      the older messages they add go in first
//   onRow(change, row or null, ticket)   in the order the changes came
//   onJoined()         the subscription is confirmed, or changes now flow:
//                      time to fetch what was missed meanwhile
// Returns the subscription: { channel, arriving, isJoined(), stop() }.
export function openLiveFeed(channel, hooks) {
  const live = {
    channel,
    hooks,
    open: true,
    handle: null,
    retries: 0,
    retryTimer: null,
    inOrder: Promise.resolve(),
    // Messages whose live change has come and whose row is on its way: a
    // catch-up leaves them to it.
    arriving: new Set(),
    isJoined: () => live.handle !== null,
    stop: () => stopLive(live),
  };
  setConnectionState('connecting');
  void join(live);
  return live;
}

function stopLive(live) {
  if (!live.open) return;
  live.open = false;
  clearTimeout(live.retryTimer);
  live.retryTimer = null;
  if (live.handle) void unsubscribe(backendClient(), live.handle);
  live.handle = null;
  setConnectionState('stopped');
}

// Each change's author is asked for at once (see authors.js), and its row
// is handed on after the rows of the changes before it.
function onInsert(live, inserted) {
  if (!live.open || inserted?.id == null) return;
  const ticket = live.hooks.ticket();
  const fetched = liveRow(backendClient(), inserted);
  const earlier = live.inOrder;
  const key = String(inserted.id);
  live.arriving.add(key);
  const run = (async () => {
    const { data: row, error } = await fetched;
    await earlier;
    await live.hooks.settled();
    if (!live.open) return;
    live.hooks.onRow(inserted, error ? null : row, ticket);
  })().finally(() => live.arriving.delete(key));
  live.inOrder = run.catch(() => {});
}

function onStatus(live, status, err) {
  if (!live.open) return;
  if (status === 'SUBSCRIBED') {
    live.retries = 0;
    setConnectionState('live');
    appendSystemLine(`Live updates for #${live.channel} ready.`);
    live.hooks.onJoined();
  } else if (status === 'CLOSED') {
    // We never leave a subscription we still hold, so the server closed it
    // (an expired token, for one), and the client has dropped it: join again
    // with the current session.
    live.handle = null;
    setConnectionState('reconnecting');
    scheduleRejoin(live);
  } else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
    // The client joins again by itself (the socket reconnects first).
    setConnectionState('reconnecting');
    if (err) console.warn(`[overlay] live updates: ${status}`, err);
  } else if (err) {
    console.warn(`[overlay] live updates: ${status}`, err);
  }
}

// The server's notice that changes now flow; those published between the
// subscription's confirmation and this moment are caught up then.
function onSystem(live, payload) {
  if (!live.open) return;
  if (payload.extension === 'postgres_changes' && payload.status === 'ok') live.hooks.onJoined();
}

function scheduleRejoin(live) {
  if (live.retryTimer) return;
  const delay = RESUBSCRIBE_DELAYS_MS[Math.min(live.retries, RESUBSCRIBE_DELAYS_MS.length - 1)];
  live.retryTimer = setTimeout(() => {
    live.retryTimer = null;
    if (!live.open) return;
    void join(live, { renewAuth: true });
  }, delay);
  live.retries += 1;
}

async function join(live, { renewAuth = false } = {}) {
  const client = backendClient();
  const old = live.handle;
  live.handle = null;
  if (old) void unsubscribe(client, old);
  if (renewAuth) {
    const { error } = await renewRealtimeAuth(client);
    if (error) console.warn('[overlay] live updates: the session could not be renewed:', error);
    if (!live.open) return;
  }
  const { data: handle, error } = await subscribeInserts(
    client,
    live.channel,
    (row) => onInsert(live, row),
    (status, err) => onStatus(live, status, err),
    (payload) => onSystem(live, payload),
  );
  if (error || !handle) {
    console.error('[overlay] live updates could not be opened:', error);
    if (live.open) {
      setConnectionState('reconnecting');
      scheduleRejoin(live);
    }
    return;
  }
  if (!live.open) {
    // Stopped while it was being opened.
    void unsubscribe(client, handle);
    return;
  }
  live.handle = handle;
}
