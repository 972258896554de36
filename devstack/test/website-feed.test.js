// The website's feed routes (the scaled feed) against the stand-in: the head
// and the pieces as a cache sees them, one database read a second however
// many requests come, and unknown channels refused before the database.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { gunzipSync } from 'node:zlib';
import { useStack } from '../test-support/helpers.js';
import { createWebsite } from '../../website/src/app.js';

let stack;
let site;
before(async () => {
  stack = await useStack();
  // A copy of its own, whose counters this file reads.
  site = createWebsite({ backendUrl: stack.backendUrl, serviceKey: stack.serviceKey, anonKey: stack.anonKey, log: () => {} });
  await site.listen(0, '127.0.0.1');
});
after(async () => {
  await site?.close();
  await stack?.stop();
});

const get = (path, headers = {}) => fetch(`${site.url}/api/feed/${path}`, { headers });

async function publish(count, channel = 'global') {
  await stack.db.query(
    "INSERT INTO public.messages (channel, content) SELECT $1, 'feed route ' || n FROM generate_series(1, $2::int) AS n",
    [channel, count],
  );
}

test('feed routes: a cacheable head with the newest lines in order, complete pieces that never change, 304 for an unchanged head', async () => {
  await publish(40);
  const res = await get('global/head');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('cache-control'), 'public, max-age=1');
  const head = await res.json();
  const { rows } = await stack.db.query("SELECT max(feed_position)::int AS latest FROM public.messages WHERE channel = 'global'");
  assert.equal(head.latest, rows[0].latest);
  // Lines moderators took back (other test files may have) are left out
  // and listed apart.
  const { rows: gone } = await stack.db.query("SELECT feed_position::int AS p FROM public.messages WHERE channel = 'global' AND removed_at IS NOT NULL ORDER BY 1");
  const removed = gone.map((r) => r.p);
  // What the channel holds between two positions (a line deleted outright,
  // as another test file does, leaves its position empty).
  const held = async (from, to) => (await stack.db.query(
    "SELECT feed_position::int AS p FROM public.messages WHERE channel = 'global' AND feed_position BETWEEN $1 AND $2 AND removed_at IS NULL ORDER BY 1",
    [from, to],
  )).rows.map((r) => r.p);
  assert.deepEqual(head.lines.map((l) => l.position), await held(head.first, head.latest), 'the newest, in order');
  assert.equal(head.lines.at(-1).position, head.latest);
  assert.ok(head.lines.length >= 12);
  assert.deepEqual(head.removed, removed);
  const again = await get('global/head', { 'If-None-Match': res.headers.get('etag') });
  assert.equal(again.status, 304);

  const k = Math.floor((head.latest - 1) / head.piece_size) - 1;
  const piece = await get(`global/pieces/${k}`, { 'Accept-Encoding': 'gzip' });
  assert.equal(piece.status, 200);
  assert.equal(piece.headers.get('cache-control'), 'public, max-age=31536000, immutable');
  const body = await piece.json();
  assert.deepEqual(body.lines.map((l) => l.position), await held(k * head.piece_size + 1, (k + 1) * head.piece_size));
  const { rows: stored } = await stack.db.query(
    "SELECT id::int, content FROM public.messages WHERE channel = 'global' AND feed_position BETWEEN $1 AND $2 AND removed_at IS NULL ORDER BY feed_position",
    [body.first, body.last],
  );
  assert.deepEqual(body.lines.map((l) => ({ id: l.id, content: l.content })), stored);
  const incomplete = await get(`global/pieces/${k + 2}`);
  assert.equal(incomplete.status, 404);
  assert.equal(incomplete.headers.get('cache-control'), 'no-store');
  // gzip for those who ask (fetch undoes it; the raw answer is gzip).
  const raw = await new Promise((resolve, reject) => {
    import('node:http').then(({ get: httpGet }) => httpGet(`${site.url}/api/feed/global/head`, { headers: { 'Accept-Encoding': 'gzip' } }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => resolve({ encoding: r.headers['content-encoding'], body: Buffer.concat(chunks) }));
    }).on('error', reject));
  });
  assert.equal(raw.encoding, 'gzip');
  assert.equal(JSON.parse(gunzipSync(raw.body)).latest, head.latest);
});

test('feed routes: a crowd of requests shares one database read a second; unknown channels and junk never reach the database', async () => {
  await get('global/head');
  const before = site.feedStats();
  const started = Date.now();
  await Promise.all(Array.from({ length: 300 }, () => get('global/head').then((r) => r.arrayBuffer())));
  const seconds = (Date.now() - started) / 1000;
  const reads = site.feedStats().queries - before.queries;
  assert.ok(reads <= Math.ceil(seconds) + 1, `${reads} reads for 300 requests in ${seconds} s`);

  const refused = ["global'; drop table messages; --", 'Global', 'nope', '..', 'global%2F..', 'x'.repeat(41)];
  const quiet = site.feedStats().queries;
  for (const channel of refused) {
    const res = await get(`${encodeURIComponent(channel)}/head`);
    assert.equal(res.status, 404, channel);
    assert.deepEqual(Object.keys(await res.json()), ['error'], channel);
  }
  for (const path of ['global/pieces/-1', 'global/pieces/1e3', 'global/tail', 'global/head/extra']) {
    assert.equal((await get(path)).status, 404, path);
  }
  assert.equal((await fetch(`${site.url}/api/feed/global/head`, { method: 'POST' })).status, 405);
  assert.ok(site.feedStats().queries - quiet <= 1, 'at most the channel list read again');
});

test('feed routes: the first request after a second carries the lines of that moment, not those of the read before', async () => {
  await get('global/head').then((r) => r.arrayBuffer());
  await stack.db.query("INSERT INTO public.messages (channel, content) VALUES ('global', 'feed route fresh')");
  const { rows: [{ latest }] } = await stack.db.query("SELECT max(feed_position)::int AS latest FROM public.messages WHERE channel = 'global'");
  // The last read is older than its second once this has passed; the one
  // request a cache in front makes then waits for the next read.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const head = await (await get('global/head')).json();
  assert.equal(head.latest, latest);
  assert.equal(head.lines.at(-1).content, 'feed route fresh');
});

test('feed routes: a trusted nginx that sends its clock is told to keep a head until the end of that second, nobody else is', async () => {
  const behind = createWebsite({
    backendUrl: stack.backendUrl, serviceKey: stack.serviceKey, anonKey: stack.anonKey, trustedProxies: ['127.0.0.1'], log: () => {},
  });
  await behind.listen(0, '127.0.0.1');
  try {
    const clock = { 'X-Proxy-Time': '1765800000.734' };
    const head = await fetch(`${behind.url}/api/feed/global/head`, { headers: clock });
    assert.equal(head.headers.get('x-accel-expires'), '@1765800000');
    const revalidated = await fetch(`${behind.url}/api/feed/global/head`, { headers: { ...clock, 'If-None-Match': head.headers.get('etag') } });
    assert.equal(revalidated.status, 304);
    assert.equal(revalidated.headers.get('x-accel-expires'), '@1765800000');
    const { latest } = await head.json();
    const piece = await fetch(`${behind.url}/api/feed/global/pieces/${Math.floor((latest - 1) / 16) - 1}`, { headers: clock });
    assert.equal(piece.status, 200);
    assert.equal(piece.headers.get('x-accel-expires'), null, 'a piece is kept for good');
    for (const value of ['soon', '-1', '']) {
      const odd = await fetch(`${behind.url}/api/feed/global/head`, { headers: { 'X-Proxy-Time': value } });
      assert.equal(odd.headers.get('x-accel-expires'), null, value);
    }
  } finally {
    await behind.close();
  }
  // Not from a trusted proxy: the header is ignored.
  assert.equal((await get('global/head', { 'X-Proxy-Time': '1765800000.734' })).headers.get('x-accel-expires'), null);
});
