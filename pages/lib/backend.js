// Every request the pages make of the backend and of the companion website,
// gathered under one name each. Every operation resolves to { data, error }
// and never throws: an exception becomes an error with its message, so the
// pages branch on the pair and nothing escapes into their handlers.
//
// Every error says what kind of failure it is (`kind`, see ErrorKind), so that
// a page that cannot reach the backend never takes that for a player who is
// signed out.
//
// Both pages import this module; the client library is bundled with it.

import { createClient } from '@supabase/supabase-js';

/* global __ORVANE_BACKEND_URL__, __ORVANE_ANON_KEY__, __ORVANE_WEBSITE_URL__, __ORVANE_GLOBAL_CHANNEL_ID__, __ORVANE_FEED__ */
export const backendSettings = Object.freeze({
  backendUrl: __ORVANE_BACKEND_URL__,
  anonKey: __ORVANE_ANON_KEY__,
  websiteUrl: __ORVANE_WEBSITE_URL__,
  globalChannelId: __ORVANE_GLOBAL_CHANNEL_ID__,
  // How new lines arrive: "live" (realtime changes) or "scaled" (the
  // website's cacheable feed, woken by a realtime nudge).
  feed: __ORVANE_FEED__,
});

const FEED_LIMIT = 50;
const REPORT_REASON = 'Reported from overlay';
const HEARTBEAT_CONFLICT = 'user_id,client_type,channel,source';

export function subscriptionName(channel) {
  return `overlay_messages_${channel}`;
}

export function wakeChannelName(channel) {
  return `overlay_feed_${channel}`;
}

// The author columns a line is shown with (the feed view's, from profiles).
// The profile's own creation time stands in for a missing joined_at, as in
// the view; it comes under another name so that it never covers the
// message's created_at.
const AUTHOR_COLUMNS = [
  'id', 'display_name', 'class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color',
  'xp_level', 'display_level', 'level', 'xp_title', 'display_title', 'title',
  'classic_name', 'classic_class', 'classic_race', 'classic_level', 'classic_realm', 'classic_region',
  'joined_at', 'profile_created_at:created_at',
].join(',');

// The client keeps the session in local storage under "sb-{ref}-auth-token"
// (its default storage and key) and renews the access token by itself.
// Realtime speaks the JSON-object frames (vsn 1.0.0) the backend expects.
export function createBackendClient() {
  return createClient(backendSettings.backendUrl, backendSettings.anonKey, {
    realtime: { vsn: '1.0.0' },
  });
}

// What kind of failure an error is:
//   NETWORK     no answer came: the backend, or the way to it, is down. A
//               token refresh that could not be made is one (the auth client
//               then answers "no session" together with it); the stored
//               session is still there and the request may be made again.
//   REFUSED     the backend answered and said no: wrong credentials, a
//               session it no longer accepts, a row it will not store.
//   UNEXPECTED  anything else: a server fault, an answer that cannot be
//               read, an exception in the page or the client.
export const ErrorKind = Object.freeze({ NETWORK: 'network', REFUSED: 'refused', UNEXPECTED: 'unexpected' });

// Status 0 is a request that got no answer; the gateway statuses say the
// service behind the gateway did not answer.
const NO_ANSWER_STATUSES = new Set([0, 502, 503, 504]);

function kindOf(error, status) {
  if (error?.name === 'AuthRetryableFetchError') return ErrorKind.NETWORK;
  const code = Number(status ?? error?.status);
  if (NO_ANSWER_STATUSES.has(code)) return ErrorKind.NETWORK;
  if (code >= 400 && code < 500) return ErrorKind.REFUSED;
  return ErrorKind.UNEXPECTED;
}

// An error the backend (or the client on its behalf) answered, in the one
// shape callers read: message, code, status and kind, with the original kept
// as `cause` for the console.
function answeredError(error, status) {
  return {
    message: String(error?.message ?? error ?? 'Unknown error'),
    code: error?.code ?? null,
    details: error?.details ?? null,
    hint: error?.hint ?? null,
    status: status ?? error?.status ?? null,
    kind: kindOf(error, status),
    cause: error,
  };
}

// An exception, as an error: `thrown` tells it from an error the backend
// answered, for callers that report the two differently.
function asError(err) {
  if (err && typeof err === 'object') {
    return { message: String(err.message ?? err), code: err.code ?? null, kind: kindOf(err, null), thrown: true, cause: err };
  }
  return { message: String(err ?? 'Unknown error'), code: null, kind: ErrorKind.UNEXPECTED, thrown: true };
}

// Runs one request and flattens what the client answers into { data, error }.
async function settle(request) {
  try {
    const { data = null, error = null, status = null } = (await request()) ?? {};
    if (!error) return { data, error: null };
    // An error already in our shape (from a request made inside this module)
    // keeps the kind it was given.
    return { data: null, error: error.kind ? error : answeredError(error, status) };
  } catch (err) {
    return { data: null, error: asError(err) };
  }
}

// What an answer of restoreSession says about the player:
//   "signed-in"   data is the session;
//   "signed-out"  there is no stored session, or the backend refused the one
//                 stored (the client has dropped it then);
//   "network" or "unexpected": it could not be told, and the stored session
//                 is kept; only "signed-out" may end the player's session.
export function sessionState({ data, error }) {
  if (data?.user?.id) return 'signed-in';
  if (!error || error.kind === ErrorKind.REFUSED) return 'signed-out';
  return error.kind;
}

export function restoreSession(client) {
  return settle(async () => {
    const { data, error } = await client.auth.getSession();
    return { data: data?.session ?? null, error };
  });
}

export function signInPassword(client, email, password) {
  return settle(async () => {
    const { data, error } = await client.auth.signInWithPassword({ email, password });
    return { data: data?.session ?? null, error };
  });
}

// Ends the session on the server for every device; the client drops its stored
// copy unless the server reports a real failure, which comes back as error.
export function signOut(client) {
  return settle(() => client.auth.signOut({ scope: 'global' }));
}

export function feedLatest(client, channel) {
  return settle(() =>
    client
      .from('message_feed')
      .select('*')
      .eq('channel', channel)
      .order('created_at', { ascending: false })
      // Messages published in one statement share their time; the newest
      // ids among them are the newest lines, as a catch-up counts them.
      .order('id', { ascending: false })
      .limit(FEED_LIMIT),
  );
}

// The ids and authors of the channel's newest messages above `afterId` (all
// of the channel without one), newest first, at most `limit`; data is
// { rows, total } where total counts every message above `afterId`.
export function feedIdsAbove(client, channel, afterId, limit) {
  return settle(async () => {
    let query = client.from('message_feed').select('id,user_id', { count: 'exact' }).eq('channel', channel);
    if (afterId != null) query = query.gt('id', afterId);
    const { data, error, count, status } = await query.order('id', { ascending: false }).limit(limit);
    if (error) return { data: null, error, status };
    const rows = data ?? [];
    return { data: { rows, total: Number.isFinite(count) ? count : rows.length }, error: null };
  });
}

// The whole feed rows of these messages, oldest first.
export function feedRows(client, ids) {
  return settle(() => client.from('message_feed').select('*').in('id', ids).order('id', { ascending: true }));
}

// The authors of lines, by user id: data is [{ id, display_name, colours,
// rank and character columns, joined_at }].
export function authorRows(client, userIds) {
  return settle(async () => {
    const { data, error, status } = await client.from('profiles').select(AUTHOR_COLUMNS).in('id', userIds);
    if (error) return { data: null, error, status };
    return {
      data: (data ?? []).map(({ profile_created_at: created, ...author }) => ({ ...author, joined_at: author.joined_at ?? created ?? null })),
      error: null,
    };
  });
}

// Removals still in flight, per client and topic: a new subscription under the
// same name waits for the old one to be gone, since the client would otherwise
// hand back the leaving channel instead of a fresh one.
const leaving = new WeakMap();

function leavingFor(client) {
  let map = leaving.get(client);
  if (!map) {
    map = new Map();
    leaving.set(client, map);
  }
  return map;
}

// Opens the live subscription to INSERTs of `messages` in one channel. data is
// the subscription handle (for unsubscribe); `onInsert(row)` gets each new row,
// `onStatus(status, err)` every status ("SUBSCRIBED", "CHANNEL_ERROR",
// "TIMED_OUT", "CLOSED"), and `onSystem(payload)` the server's system notices
// (its "Subscribed to PostgreSQL" says changes now flow).
export function subscribeInserts(client, channel, onInsert, onStatus, onSystem) {
  return settle(async () => {
    const name = subscriptionName(channel);
    const pending = leavingFor(client).get(name);
    if (pending) await pending;
    await handOverSession(client);
    const handle = client
      .channel(name, { config: { private: true } })
      .on(
        'postgres_changes',
        { event: 'INSERT', schema: 'public', table: 'messages', filter: `channel=eq.${channel}` },
        (payload) => onInsert?.(payload?.new ?? {}),
      )
      .on('system', {}, (payload) => onSystem?.(payload ?? {}))
      .subscribe((status, err) => onStatus?.(status, err));
    return { data: handle, error: null };
  });
}

// The channel is private: the join must carry the player's token, which the
// client otherwise hands its realtime connection only once the session's
// start has been announced.
async function handOverSession(client) {
  const { data } = await client.auth.getSession();
  const token = data?.session?.access_token;
  if (token && client.realtime.accessTokenValue !== token) await client.realtime.setAuth(token);
}

// Opens the scaled feed's wake-up channel: the database broadcasts "wake" on
// it (with the channel's newest position) when a line breaks a quiet
// spell. data is the handle (for unsubscribe); `onStatus` as for
// subscribeInserts.
export function subscribeWake(client, channel, onWake, onStatus) {
  return settle(async () => {
    const name = wakeChannelName(channel);
    const pending = leavingFor(client).get(name);
    if (pending) await pending;
    await handOverSession(client);
    const handle = client
      .channel(name, { config: { private: true } })
      .on('broadcast', { event: 'wake' }, (message) => onWake?.(message?.payload ?? {}))
      .subscribe((status, err) => onStatus?.(status, err));
    return { data: handle, error: null };
  });
}

// ---- the website's feed (the scaled feed) ----

// What the website may send at most, and what a line must look like: a head
// or piece outside this is refused (and asked for again later), never shown.
const FEED_MAX_BYTES = 2 * 1024 * 1024;
const FEED_MAX_LINES = 2000;
const isPosition = (n) => Number.isSafeInteger(n) && n >= 0;
const isText = (v) => typeof v === 'string';

function validLines(lines, low, high) {
  if (!Array.isArray(lines) || lines.length > FEED_MAX_LINES) return false;
  let previous = low - 1;
  for (const line of lines) {
    if (!line || typeof line !== 'object' || !isPosition(line.position) || line.position <= previous || line.position > high) return false;
    if (!Number.isSafeInteger(line.id) || !isText(line.content) || !(line.user_id === null || isText(line.user_id))) return false;
    if (!(line.created_at == null || isText(line.created_at))) return false;
    previous = line.position;
  }
  return true;
}

const validAuthors = (authors) => authors && typeof authors === 'object' && !Array.isArray(authors)
  && Object.values(authors).every((a) => a && typeof a === 'object' && !Array.isArray(a)
    && Object.values(a).every((v) => v === null || ['string', 'number'].includes(typeof v)));

// A refused answer of the website, as an error the caller retries later.
const badFeed = (what) => ({ data: null, error: { message: `the feed's ${what} was refused`, code: 'malformed', kind: ErrorKind.UNEXPECTED } });

async function fetchFeed(path, cache) {
  let response;
  try {
    response = await fetch(`${backendSettings.websiteUrl}/api/feed/${path}`, { cache, headers: { Accept: 'application/json' } });
  } catch (err) {
    return { data: null, error: { message: String(err?.message ?? err), code: 'network', kind: ErrorKind.NETWORK, cause: err } };
  }
  if (!response.ok) {
    await response.body?.cancel().catch(() => {});
    return { data: null, error: { message: `HTTP ${response.status}`, code: 'http', status: response.status, kind: kindOf(null, response.status) } };
  }
  let text;
  try {
    text = await response.text();
  } catch (err) {
    return { data: null, error: { message: String(err?.message ?? err), code: 'network', kind: ErrorKind.NETWORK, cause: err } };
  }
  if (text.length > FEED_MAX_BYTES) return badFeed('answer (too large)');
  try {
    return { data: JSON.parse(text), error: null };
  } catch {
    return badFeed('answer (not JSON)');
  }
}

// The channel's head: data is { channel, latest, piece_size, lines:
// [{ position, id, created_at, content, user_id }], authors: { user id:
// { display_name, ... } }, removed: [position] }. The browser's cache asks
// again each time (an unchanged head costs a 304).
export async function feedHead(channel) {
  const answer = await fetchFeed(`${encodeURIComponent(channel)}/head`, 'no-cache');
  if (answer.error) return answer;
  const head = answer.data;
  if (!head || head.channel !== channel || !isPosition(head.latest) || !Number.isSafeInteger(head.piece_size) || head.piece_size < 1
    || !validLines(head.lines, 1, head.latest) || !validAuthors(head.authors)
    || !Array.isArray(head.removed) || head.removed.length > FEED_MAX_LINES || !head.removed.every(isPosition)) {
    return badFeed('head');
  }
  return { data: head, error: null };
}

// One complete piece of the channel's lines (they never change): data is
// { channel, piece, first, last, lines, authors }.
export async function feedPiece(channel, piece, pieceSize) {
  const answer = await fetchFeed(`${encodeURIComponent(channel)}/pieces/${piece}`, 'default');
  if (answer.error) return answer;
  const body = answer.data;
  const first = piece * pieceSize + 1;
  if (!body || body.channel !== channel || body.piece !== piece || body.first !== first || body.last !== first + pieceSize - 1
    || !validLines(body.lines, body.first, body.last) || !validAuthors(body.authors)) {
    return badFeed('piece');
  }
  return { data: body, error: null };
}

// Hands the realtime connection the current session's access token, renewed
// first when it is about to expire, for a subscription opened after the
// server refused the old token.
export function renewRealtimeAuth(client) {
  return settle(async () => {
    const { data, error } = await client.auth.getSession();
    if (error) return { data: null, error };
    const token = data?.session?.access_token ?? null;
    await client.realtime.setAuth(token);
    return { data: token, error: null };
  });
}

export function unsubscribe(client, handle) {
  return settle(async () => {
    if (!handle) return { data: null, error: null };
    const map = leavingFor(client);
    const name = handle.subTopic;
    const removal = client.removeChannel(handle).catch(() => 'error');
    const tracked = removal.finally(() => {
      if (map.get(name) === tracked) map.delete(name);
    });
    map.set(name, tracked);
    const status = await tracked;
    return status === 'ok' ? { data: status, error: null } : { data: null, error: { message: `Leave ${status}`, code: null } };
  });
}

export function submitPending(client, content, userId) {
  return settle(() =>
    client
      .from('messages_pending_tbl')
      .insert({ channel_id: backendSettings.globalChannelId, content, user_id: userId })
      .select('id')
      .single(),
  );
}

// The moderation request: POST {"pendingId": id} to the website, with the
// player's access token, which tells the website whose line it is (it
// moderates a player's own lines only). data is { status, statusText, ok,
// retryAfter, body } where body is the parsed JSON and retryAfter the seconds
// a 429 asks to wait (null when it names none); error.code tells the failure
// apart: "network" (no answer within MODERATION_TIMEOUT_MS), "http" (non-2xx;
// data still holds status, statusText and retryAfter) or "parse" (not JSON).
const MODERATION_TIMEOUT_MS = 15000;

// Retry-After as seconds: a number of seconds or an HTTP date.
function retryAfterSeconds(header) {
  if (header == null || header === '') return null;
  if (/^\d+$/.test(header.trim())) return Number(header.trim());
  const at = Date.parse(header);
  return Number.isNaN(at) ? null : Math.max(0, Math.ceil((at - Date.now()) / 1000));
}

export async function moderate(pendingId, accessToken) {
  let response;
  try {
    response = await fetch(`${backendSettings.websiteUrl}/api/moderation`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${accessToken}` },
      body: JSON.stringify({ pendingId }),
      signal: AbortSignal.timeout(MODERATION_TIMEOUT_MS),
    });
  } catch (err) {
    return { data: null, error: { message: String(err?.message ?? err), code: 'network', kind: ErrorKind.NETWORK, cause: err } };
  }
  const meta = {
    status: response.status,
    statusText: response.statusText,
    ok: response.ok,
    retryAfter: retryAfterSeconds(response.headers.get('Retry-After')),
  };
  if (!response.ok) {
    const message = `HTTP ${response.status} ${response.statusText}`.trim();
    return { data: meta, error: { message, code: 'http', status: response.status, kind: kindOf(null, response.status) } };
  }
  try {
    const body = JSON.parse(await response.text());
    return { data: { ...meta, body }, error: null };
  } catch (err) {
    return { data: meta, error: { message: String(err?.message ?? err), code: 'parse', kind: ErrorKind.UNEXPECTED, cause: err } };
  }
}

export function heartbeatUpsert(client, userId, channel) {
  return settle(() =>
    client.from('user_heartbeat').upsert(
      {
        user_id: userId,
        client_type: 'overlay',
        channel,
        source: 'overlay',
        last_ping_at: new Date().toISOString(),
      },
      { onConflict: HEARTBEAT_CONFLICT },
    ),
  );
}

// data is the row when `me` blocks `them`, else null.
export function blockLookup(client, me, them) {
  return settle(() =>
    client.from('user_blocks').select('blocker_id').eq('blocker_id', me).eq('blocked_id', them).maybeSingle(),
  );
}

// data is the ids of every player `me` blocks.
export function blockedPlayers(client, me) {
  return settle(async () => {
    const { data, error } = await client.from('user_blocks').select('blocked_id').eq('blocker_id', me);
    return { data: error ? null : (data ?? []).map((row) => row.blocked_id), error };
  });
}

export function blockInsert(client, me, them) {
  return settle(() => client.from('user_blocks').insert({ blocker_id: me, blocked_id: them }));
}

export function blockDelete(client, me, them) {
  return settle(() => client.from('user_blocks').delete().eq('blocker_id', me).eq('blocked_id', them));
}

export function reportInsert(client, messageId, reporterId) {
  return settle(() =>
    client.from('message_reports').insert({ message_id: messageId, reporter_id: reporterId, reason: REPORT_REASON }),
  );
}

export function profileById(client, userId) {
  return settle(() => client.from('profiles').select('*').eq('id', userId).maybeSingle());
}
