// The authors of lines, by player: each one's columns (name, colours, rank,
// class) asked for once, in batches, and kept while the page lives. A line
// arriving live then costs no request when its author has written before;
// a burst from many new authors costs one request per batch.

import { authorRows } from '../lib/backend.js';

// Player id -> their author row, or null when they have none.
const known = new Map();
// The ids asked for next, the request under way, and the batch each id
// asked for and not yet answered belongs to (an id is never asked twice at
// once).
let waiting = null;
let asking = Promise.resolve();
const asked = new Map();
const IDS_PER_REQUEST = 100;

// The columns of a feed row that are the message's own, not its author's.
const MESSAGE_COLUMNS = new Set(['id', 'channel', 'created_at', 'content', 'user_id', 'position', 'feed_position']);

// A load's rows carry their authors' columns: those are known from then on.
export function rememberAuthors(rows) {
  for (const row of rows ?? []) {
    if (row?.user_id == null) continue;
    const author = { id: row.user_id };
    for (const [key, value] of Object.entries(row)) if (!MESSAGE_COLUMNS.has(key)) author[key] = value;
    known.set(String(row.user_id), author);
  }
}

// Resolves { data: author row or null, error } for one player. Ids asked
// for while a request is out go together in the next one; a failed request
// is forgotten, so the next line asks again.
export function authorOf(client, userId) {
  if (userId == null) return Promise.resolve({ data: null, error: null });
  const key = String(userId);
  if (known.has(key)) return Promise.resolve({ data: known.get(key), error: null });
  const pending = asked.get(key);
  if (pending) return pending.then((error) => (error ? { data: null, error } : { data: known.get(key) ?? null, error: null }));
  if (!waiting || waiting.client !== client || waiting.ids.size >= IDS_PER_REQUEST) {
    const batch = { client, ids: new Set() };
    batch.answer = asking.then(async () => {
      // From here on the batch is closed; later ids start the next one.
      if (waiting === batch) waiting = null;
      const { data, error } = await authorRows(client, [...batch.ids]);
      if (!error) {
        for (const id of batch.ids) known.set(id, null);
        for (const row of data) known.set(String(row.id), row);
      }
      for (const id of batch.ids) if (asked.get(id) === batch.answer) asked.delete(id);
      return error;
    });
    asking = batch.answer.catch(() => {});
    waiting = batch;
  }
  const batch = waiting;
  batch.ids.add(key);
  asked.set(key, batch.answer);
  return batch.answer.then((error) => (error ? { data: null, error } : { data: known.get(key) ?? null, error: null }));
}
