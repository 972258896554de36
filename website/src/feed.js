// The channel's recent lines as cacheable HTTP, for overlays built with the
// scaled feed: a CDN or reverse proxy in front of the website then absorbs
// the players, and each copy of the website asks the database at most about
// once a second however many requests come in.
//
//   GET /api/feed/<channel>/head         the newest lines (those of the last
//                                        few seconds, at least MIN_HEAD_LINES)
//                                        and the latest position; cacheable
//                                        for a second, with ETag / 304
//   GET /api/feed/<channel>/pieces/<k>   the lines of positions
//                                        k*PIECE_SIZE+1 .. (k+1)*PIECE_SIZE,
//                                        once all of them exist: never
//                                        changes, cacheable for good
//
// Positions are gapless and in publishing order (supabase/migrations, "feed
// positions"), so a client that has seen position n knows it has everything
// up to n, and knows exactly what it lacks. Each line carries every column it
// is shown with; the author's columns (name, colours, rank, class) go once
// per author in `authors`.
//
// `removed` lists the positions (within what a copy keeps) whose lines a
// moderator took back; an overlay drops them and never shows them again, also
// from a piece a cache kept from before. Each read asks the database for the
// lines after the newest one and for the removals in one query
// (public.feed_changes); the channel's count of removals is part of the
// head's ETag, so a head that was cached before a removal is renewed.
import { gzipSync } from 'node:zlib';

export const PIECE_SIZE = 16;
// The head holds the lines of this many seconds back from the newest one,
// and never fewer than MIN_HEAD_LINES nor more than MAX_HEAD_LINES: enough
// for an overlay polling every 2 s (through a cache of a second) to need
// nothing else, even in a burst.
const HEAD_SECONDS = 4;
const MIN_HEAD_LINES = 12;
const MAX_HEAD_LINES = 120;
// What a copy keeps: the newest positions, read once at its start and then
// only what is new. Pieces below it are gone (410); an overlay that fell so
// far behind skips to the newest lines anyway.
const WINDOW = 1024;
const READ_BATCH = 500;
// A little under a second: behind a cache that keeps the head for a second,
// nearly every request it makes finds the last read old enough to read again,
// so what it keeps is fresh when kept.
const REFRESH_MS = 900;
// How long a request waits for a read under way before it is answered with
// what the read before brought.
const FRESH_WAIT_MS = 2000;
const CHANNELS_REFRESH_MS = 60000;
const CHANNEL_RE = /^[a-z0-9][a-z0-9_-]{0,39}$/;
const AUTHOR_COLUMNS = [
  'display_name', 'class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color',
  'xp_level', 'display_level', 'level', 'xp_title', 'display_title', 'title',
  'classic_name', 'classic_class', 'classic_race', 'classic_level', 'classic_realm', 'classic_region', 'joined_at',
];

export class FeedError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const lineOf = (row) => ({
  position: Number(row.feed_position),
  id: Number(row.id),
  created_at: row.created_at,
  content: row.content,
  user_id: row.user_id,
});

function authorOf(row) {
  const author = {};
  for (const key of AUTHOR_COLUMNS) if (row[key] != null) author[key] = row[key];
  return author;
}

// A JSON body once, with its gzip form made on first use.
function bodyOf(value, etag, cacheControl) {
  const json = Buffer.from(JSON.stringify(value));
  let gzip = null;
  return {
    etag,
    cacheControl,
    json,
    gzipped: () => (gzip ??= gzipSync(json)),
  };
}

/**
 * The feed of the website. `db` reads the backend:
 *   db.channels()                          -> [channel key]
 *   db.linesAfter(key, afterPosition, max, removedFrom)
 *     -> { lines: [row of public.feed_since], removed: { removals, positions } }
 * both throwing on failure. Options: now (clock), log.
 */
export function createFeed(db, { now = () => Date.now(), log = () => {} } = {}) {
  if (typeof db?.channels !== 'function' || typeof db?.linesAfter !== 'function') {
    throw new TypeError('createFeed needs db.channels and db.linesAfter');
  }
  const stats = { queries: 0, requests: 0 };
  const channels = new Map();
  let known = null;
  let knownAt = 0;
  let knownRead = null;

  async function knownChannels() {
    if (known && now() - knownAt < CHANNELS_REFRESH_MS) return known;
    knownRead ??= (async () => {
      try {
        stats.queries += 1;
        known = new Set(await db.channels());
        knownAt = now();
      } finally {
        knownRead = null;
      }
    })();
    await knownRead;
    return known;
  }

  function stateOf(key) {
    let state = channels.get(key);
    if (!state) {
      state = {
        key, latest: null, from: 1, lines: new Map(), authors: new Map(), readAt: 0, failedAt: null, reading: null, head: null, pieces: new Map(),
        removed: new Set(), removals: 0,
      };
      channels.set(key, state);
    }
    return state;
  }

  function take(state, rows) {
    for (const row of rows) {
      const line = lineOf(row);
      if (!Number.isSafeInteger(line.position) || line.position <= (state.latest ?? 0)) continue;
      state.lines.set(line.position, line);
      if (line.user_id != null) state.authors.set(line.user_id, authorOf(row));
      state.latest = line.position;
    }
    const oldest = (state.latest ?? 0) - WINDOW + 1;
    if (oldest > state.from) {
      for (let p = state.from; p < oldest; p += 1) {
        state.lines.delete(p);
        state.removed.delete(p);
      }
      state.from = oldest;
    }
  }

  // Lines taken back leave what this copy keeps and every piece it has not
  // handed out yet in its new form; the head lists them from now on.
  function takeRemovals(state, removed) {
    if (!removed || !Array.isArray(removed.positions)) return;
    for (const value of removed.positions) {
      const position = Number(value);
      if (!Number.isSafeInteger(position) || position < state.from || state.removed.has(position)) continue;
      state.removed.add(position);
      state.lines.delete(position);
      state.pieces.delete(Math.floor((position - 1) / PIECE_SIZE));
    }
    const removals = Number(removed.removals);
    if (Number.isSafeInteger(removals) && removals !== state.removals) {
      state.removals = removals;
      state.head = null;
    }
  }

  // At most one read per second per channel, and one at a time, shared by
  // every request that comes meanwhile. A request that finds the last read
  // old waits for the next one (up to FRESH_WAIT_MS): behind a cache that
  // keeps the head for a second, the one request a second that reaches this
  // copy then carries the lines of that moment, not those of the read a
  // second before it. A read that is slow or failing leaves the answer to
  // what the last one brought.
  async function fresh(state) {
    if (state.latest !== null && now() - state.readAt < REFRESH_MS) return;
    // A read that failed is not tried again for every request that comes.
    if (state.failedAt !== null && now() - state.failedAt < REFRESH_MS) {
      if (state.latest !== null) return;
      throw new Error('the last read failed');
    }
    if (!state.reading) {
      state.reading = (async () => {
        try {
          stats.queries += 1;
          // What a read brings is as old as its start: the next one may
          // start a REFRESH_MS after this one started.
          const startedAt = now();
          const first = state.latest === null;
          const answer = await db.linesAfter(state.key, first ? null : state.latest, first ? WINDOW : READ_BATCH, first ? 1 : state.from);
          const rows = answer.lines;
          if (first) {
            const lowest = rows.length ? Number(rows[0].feed_position) : 1;
            state.from = lowest;
            state.latest = lowest - 1;
          }
          take(state, rows);
          takeRemovals(state, answer.removed);
          state.readAt = startedAt;
          state.failedAt = null;
        } catch (err) {
          state.failedAt = now();
          throw err;
        } finally {
          state.reading = null;
        }
      })();
      state.reading.catch((err) => log(`feed: reading the backend failed: ${err.message}`));
    }
    if (state.latest === null) {
      await state.reading;
      return;
    }
    let timer;
    const waited = new Promise((resolve) => { timer = setTimeout(resolve, FRESH_WAIT_MS); });
    try {
      await Promise.race([state.reading.catch(() => {}), waited]);
    } finally {
      clearTimeout(timer);
    }
  }

  function authorsFor(state, lines) {
    const authors = {};
    for (const line of lines) {
      if (line.user_id != null && !(line.user_id in authors)) authors[line.user_id] = state.authors.get(line.user_id) ?? {};
    }
    return authors;
  }

  function linesBetween(state, first, last) {
    const out = [];
    for (let p = first; p <= last; p += 1) {
      const line = state.lines.get(p);
      if (line) out.push(line);
    }
    return out;
  }

  function head(state) {
    const latest = state.latest;
    if (state.head?.latest === latest) return state.head.body;
    // The newest line kept (the newest positions may have been taken back).
    let newest;
    for (let p = latest; p >= state.from && !newest; p -= 1) newest = state.lines.get(p);
    let first = latest + 1;
    if (newest) {
      const since = Date.parse(newest.created_at) - HEAD_SECONDS * 1000;
      while (first > Math.max(state.from, latest - MAX_HEAD_LINES + 1)) {
        const line = state.lines.get(first - 1);
        if (latest - first + 1 >= MIN_HEAD_LINES && line && Date.parse(line.created_at) < since) break;
        first -= 1;
      }
    }
    // Whatever lies before the head is in complete pieces: the newest piece,
    // while it fills, is in the head whole.
    if (latest % PIECE_SIZE !== 0) first = Math.max(state.from, Math.min(first, latest - (latest % PIECE_SIZE) + 1));
    const lines = linesBetween(state, first, latest);
    const removed = [...state.removed].sort((a, b) => a - b);
    const body = bodyOf(
      // `first`: the head covers first..latest, whatever of it was taken back.
      { channel: state.key, latest, first, piece_size: PIECE_SIZE, lines, authors: authorsFor(state, lines), removed },
      `"h-${latest}-${first}-${state.removals}"`,
      'public, max-age=1',
    );
    state.head = { latest, body };
    return body;
  }

  function piece(state, k) {
    const first = k * PIECE_SIZE + 1;
    const last = first + PIECE_SIZE - 1;
    if (last > state.latest) throw new FeedError(404, 'That piece is not complete yet', { 'Cache-Control': 'no-store' });
    if (first < state.from) throw new FeedError(410, 'That piece is no longer kept; load the newest lines', { 'Cache-Control': 'public, max-age=60' });
    let body = state.pieces.get(k);
    if (!body) {
      const lines = linesBetween(state, first, last);
      body = bodyOf(
        { channel: state.key, piece: k, first, last, lines, authors: authorsFor(state, lines) },
        `"p-${k}"`,
        'public, max-age=31536000, immutable',
      );
      state.pieces.set(k, body);
      // The newest pieces are the ones asked for; older ones leave first.
      if (state.pieces.size > WINDOW / PIECE_SIZE) state.pieces.delete(state.pieces.keys().next().value);
    }
    return body;
  }

  /**
   * Answers GET /api/feed/... as { status, headers, body } (body a Buffer),
   * or throws a FeedError. `path` is the part after /api/feed/.
   */
  async function answer(path, headers) {
    stats.requests += 1;
    const m = /^([^/]+)\/(head|pieces\/(\d{1,12}))$/.exec(path);
    if (!m) throw new FeedError(404, 'Not found');
    const [, key, , pieceText] = m;
    if (!CHANNEL_RE.test(key)) throw new FeedError(404, 'Unknown channel');
    let state;
    try {
      if (!(await knownChannels()).has(key)) throw new FeedError(404, 'Unknown channel', { 'Cache-Control': 'public, max-age=60' });
      state = stateOf(key);
      await fresh(state);
    } catch (err) {
      if (err instanceof FeedError) throw err;
      log(`feed: reading the backend failed: ${err.message}`);
      throw new FeedError(503, 'The feed is unavailable right now; try again shortly.', { 'Retry-After': '2', 'Cache-Control': 'no-store' });
    }
    const body = pieceText === undefined ? head(state) : piece(state, Number(pieceText));
    const out = {
      'Cache-Control': body.cacheControl,
      ETag: body.etag,
      Vary: 'Accept-Encoding',
    };
    if (String(headers['if-none-match'] || '').split(',').map((t) => t.trim().replace(/^W\//, '')).includes(body.etag)) {
      return { status: 304, headers: out, body: Buffer.alloc(0) };
    }
    const gzip = /\bgzip\b/.test(String(headers['accept-encoding'] || ''));
    return {
      status: 200,
      headers: { ...out, 'Content-Type': 'application/json; charset=utf-8', ...(gzip ? { 'Content-Encoding': 'gzip' } : {}) },
      body: gzip ? body.gzipped() : body.json,
    };
  }

  return { answer, stats };
}

/** The database side of the feed through the official client (the public key's reads). */
export function feedReader(client) {
  return {
    async channels() {
      const { data, error } = await client.from('channels').select('key');
      if (error) throw new Error(`channels: ${error.message}`);
      return (data ?? []).map((row) => row.key);
    },
    async linesAfter(key, afterPosition, max, removedFrom) {
      const { data, error } = await client.rpc('feed_changes', {
        channel_key: key, after_position: afterPosition, max_lines: max, removed_from: removedFrom,
      });
      if (error) throw new Error(`feed_changes: ${error.message}`);
      return { lines: data?.lines ?? [], removed: data?.removed ?? null };
    },
  };
}
