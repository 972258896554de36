// Live updates when the realtime side fails: the page's socket is carried
// through the test (see relayRealtime), so the server behind it can be
// restarted, can close the channel, or can be slow to let changes flow.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import {
  DEMO,
  startChatSuite,
  storedSession,
  chatter,
  chatLines,
  extraServers,
  GLOBAL_CHANNEL_ID,
  relayBackend,
  relayRealtime,
  systemLines,
  waitForChat,
  waitForLive,
  withOverlay,
  withRelayedOverlay,
  test,
} from './helpers.js';
import { fixturePlayer } from './players.js';

let chat;
let storage;
let borin;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.ayla);
  borin = await chatter(chat.stack, DEMO.borin);
});
after(async () => {
  await chat?.stop();
});

const READY = 'Live updates for #global ready.';
const TOPIC = 'realtime:overlay_messages_global';
const unique = (label) => `${label} ${randomUUID().slice(0, 8)}`;

async function readyCount(page) {
  return (await systemLines(page)).filter((line) => line === READY).length;
}

// The texts must each be shown once, in this order, after everything else.
async function assertShownOnceInOrder(page, texts) {
  const shown = (await chatLines(page)).map((line) => line.text);
  for (const text of texts) assert.equal(shown.filter((s) => s === text).length, 1, `"${text}" once`);
  assert.deepEqual(shown.slice(-texts.length), texts);
}

test('realtime: after the server restarts, the messages approved meanwhile appear once, in order, and live updates go on', async (t) => {
  let servers = await extraServers(chat.stack);
  const port = Number(new URL(servers.backendUrl).port);
  const target = `http://127.0.0.1:${port}`;
  try {
    await withOverlay(
      t,
      chat.suite,
      { storage, beforeLoad: (page) => relayRealtime(page, { target: () => target }) },
      async (overlay) => {
        const { page } = overlay;
        await waitForLive(overlay);
        await servers.close();
        servers = null;
        const missed = [];
        for (let i = 1; i <= 3; i += 1) {
          missed.push(unique(`while down ${i}`));
          await borin.post(missed.at(-1));
        }
        servers = await extraServers(chat.stack, { gatewayPort: port });
        await waitForLive(overlay, 2);
        for (const text of missed) await waitForChat(overlay, text, 30000);
        const after = unique('after');
        await borin.post(after);
        await waitForChat(overlay, after);
        await assertShownOnceInOrder(page, [...missed, after]);
        assert.equal(await readyCount(page), 2);
      },
    );
  } finally {
    await servers?.close();
  }
});

test('realtime: a channel the server closes is joined again, and nothing published meanwhile is lost', async (t) => {
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const joins = relay.joins.length;
    // The server closes the channel when the token it holds is no longer
    // valid (as when the session's token expires).
    relay.sendToServer({ topic: TOPIC, event: 'access_token', payload: { access_token: 'expired' }, ref: null });
    const during = unique('while closed');
    await borin.post(during);
    await waitForLive(overlay, 2);
    assert.equal(relay.joins.length, joins + 1);
    assert.ok(relay.joins.at(-1).payload.access_token, 'joined again with the session token');
    await waitForChat(overlay, during);
    const after = unique('after rejoin');
    await borin.post(after);
    await waitForChat(overlay, after);
    await assertShownOnceInOrder(page, [during, after]);
  });
});

test('realtime: a message approved after "SUBSCRIBED" but before changes flow is shown once', async (t) => {
  let relay;
  let releaseNotice;
  let catchUp;
  const held = [];
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        // The catch-up that "SUBSCRIBED" starts, watched from the first load:
        // on a quick machine it is over before the page is ready.
        catchUp = page.waitForResponse((response) => /message_feed\?.*id=gt\./.test(response.url()), { timeout: 60000 });
        relay = await relayRealtime(page);
        // Until released: the server's "Subscribed to PostgreSQL" notice is
        // held back and no change reaches the page, as while the server is
        // still setting the subscription up.
        relay.fromServer = (frame, deliver) => {
          if (frame.event === 'system') held.push(deliver);
          else if (frame.event !== 'postgres_changes') deliver();
        };
        releaseNotice = () => {
          relay.fromServer = null;
          for (const deliver of held.splice(0)) deliver();
        };
      },
    },
    async (overlay) => {
      const { page } = overlay;
      // The catch-up that "SUBSCRIBED" starts has answered before the
      // message is approved.
      await waitForLive(overlay);
      await catchUp;
      const early = unique('right after subscribed');
      await borin.post(early);
      await overlay.waitFor(() => held.length > 0, "the server's notice, held back", 20000);
      releaseNotice();
      await waitForChat(overlay, early);
      const live = unique('live');
      await borin.post(live);
      await waitForChat(overlay, live);
      await assertShownOnceInOrder(page, [early, live]);
    },
  );
});

// The texts of the messages whose changes reached the page's socket (set up
// before the first load).
function watchChanges(page) {
  const seen = new Set();
  page.on('websocket', (socket) =>
    socket.on('framereceived', ({ payload }) => {
      const text = String(payload);
      if (!text.includes('postgres_changes')) return;
      try {
        const frame = JSON.parse(text);
        const content = frame.payload?.data?.record?.content;
        if (content) seen.add(content);
      } catch {
        // not a frame of ours
      }
    }),
  );
  return seen;
}

// Until the server's notice that changes flow, new messages reach the page by
// its catch-up; once a message came as a change, the next ones come live too.
async function waitForChangesToFlow(overlay, changes) {
  await waitForLive(overlay);
  for (let tries = 0; ; tries += 1) {
    assert.ok(tries < 20, 'changes never reached the page live');
    const warmUp = unique('warm-up');
    await borin.post(warmUp);
    await waitForChat(overlay, warmUp);
    if (changes.has(warmUp)) return;
  }
}

test('realtime: a burst of 1,000 messages approved at once is shown in full, each once and in order', async (t) => {
  let changes;
  await withOverlay(t, chat.suite, { storage, beforeLoad: (page) => (changes = watchChanges(page)) }, async (overlay) => {
    const { page } = overlay;
    await waitForChangesToFlow(overlay, changes);
    const label = unique('burst');
    const texts = Array.from({ length: 1000 }, (_, i) => `${label} ${i + 1}`);
    await chat.stack.db.query(
      `INSERT INTO public.messages (channel, content, user_id)
       SELECT 'global', $1 || ' ' || n, $2 FROM generate_series(1, 1000) AS n`,
      [label, DEMO.borin.id],
    );
    await waitForChat(overlay, texts.at(-1), 120000);
    await overlay.waitFor(
      async () => (await chatLines(page)).filter((line) => line.text.startsWith(`${label} `)).length >= texts.length,
      'every message of the burst',
      120000,
    );
    const shown = (await chatLines(page)).map((line) => line.text).filter((text) => text.startsWith(`${label} `));
    assert.deepEqual(shown, texts);
  });
});

test('realtime: authors new to the page are asked for together while a request is out, and the lines follow the order of the changes', async (t) => {
  const label = unique('trio');
  const texts = [`${label} first`, `${label} second`, `${label} third`];
  // Three players who have written nothing the page has seen.
  const authors = [];
  for (const name of ['Trio One', 'Trio Two', 'Trio Three']) authors.push(await fixturePlayer(chat.stack, { display_name: name }));
  let changes;
  await withOverlay(t, chat.suite, { storage, beforeLoad: (page) => (changes = watchChanges(page)) }, async (overlay) => {
    const { page } = overlay;
    await waitForChangesToFlow(overlay, changes);
    // The first author request is held until all three changes are in the page.
    const asked = [];
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/rest\/v1\/profiles\?.*id=in\./, async (route) => {
      asked.push(decodeURIComponent(new URL(route.request().url()).search));
      if (asked.length === 1) await held;
      await route.continue();
    });
    await chat.stack.db.query(
      `INSERT INTO public.messages (channel, content, user_id)
       SELECT 'global', t.text, t.author FROM unnest($1::text[], $2::uuid[]) WITH ORDINALITY AS t(text, author, n) ORDER BY n`,
      [texts, authors],
    );
    await overlay.waitFor(async () => texts.every((text) => changes.has(text)) && asked.length === 1, 'the three changes at the page, the first author asked for');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    release();
    await overlay.waitFor(async () => (await chatLines(page)).filter((line) => line.text.startsWith(label)).length === 3, 'all three lines');
    assert.equal(asked.length, 2, `one request for the first author, one for the two that came meanwhile: ${asked.join(' | ')}`);
    assert.match(asked[0], new RegExp(`id=in\\.\\(${authors[0]}\\)`));
    assert.match(asked[1], new RegExp(`id=in\\.\\(${authors[1]},${authors[2]}\\)`));
    const names = await page.$$eval('#messages .msg-chat', (rows) => rows.map((row) => row.textContent));
    assert.deepEqual(names.slice(-3), texts.map((text, i) => `${['Trio One', 'Trio Two', 'Trio Three'][i]} ${text}`));
    await assertShownOnceInOrder(page, texts);
  });
});

// A pending message of Borin's, straight into the database.
async function pendingMessage(content, author = DEMO.borin) {
  const { rows } = await chat.stack.db.query(
    `INSERT INTO public.messages_pending_tbl (channel_id, content, user_id) VALUES ($1, $2, $3) RETURNING id`,
    [GLOBAL_CHANNEL_ID, content, author.id],
  );
  return rows[0].id;
}

test('realtime: of two messages, the one whose id was taken first but published last is found after a reconnect that lost its change', async (t) => {
  const slow = new pg.Client({ connectionString: chat.stack.pgUrl });
  await slow.connect();
  t.after(() => slow.end());
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    const changes = new Set();
    relay.fromServer = (frame, deliver) => {
      if (frame.event === 'postgres_changes') changes.add(frame.payload?.data?.record?.content);
      deliver();
    };
    await waitForChangesToFlow(overlay, changes);
    const first = unique('id taken first, published last');
    const second = unique('id taken second, published first');
    // The first message's id is taken in a transaction that publishes it
    // only after the second message, with a higher id, is published.
    await slow.query('BEGIN');
    const firstId = Number((await slow.query("SELECT nextval(pg_get_serial_sequence('public.messages', 'id')) AS id")).rows[0].id);
    const secondPending = await pendingMessage(second, DEMO.cyra);
    const { rows } = await chat.stack.db.query('SELECT public.moderate_pending($1, true) AS r', [secondPending]);
    const secondId = Number(rows[0].r.message_id);
    assert.ok(firstId < secondId);
    await waitForChat(overlay, second);
    // The first one's change is lost: the connection drops as it is published.
    relay.fromServer = (frame, deliver) => {
      if (frame.event === 'postgres_changes' && Number(frame.payload?.data?.record?.id) === firstId) relay.dropAll();
      else deliver();
    };
    await slow.query("INSERT INTO public.messages (id, channel, content, user_id) VALUES ($1, 'global', $2, $3)", [firstId, first, DEMO.borin.id]);
    await slow.query('COMMIT');
    await waitForLive(overlay, 2);
    relay.fromServer = null;
    await waitForChat(overlay, first);
    const after = unique('after');
    await borin.post(after);
    await waitForChat(overlay, after);
    await assertShownOnceInOrder(page, [second, first, after]);
  });
});

test('realtime: up to 200 missed messages are added in one batch; more show the newest 50 under one line that counts the rest', async (t) => {
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    // Each batch added to the list, as the lists of nodes added at once.
    await page.evaluate(() => {
      window.__batches = [];
      new MutationObserver((records) => {
        for (const record of records) if (record.addedNodes.length > 0) window.__batches.push(record.addedNodes.length);
      }).observe(document.getElementById('messages'), { childList: true });
    });
    const cases = [
      { label: 'exactly 200 missed', count: 200, shown: 200, skipLine: null },
      { label: '201 missed', count: 201, shown: 50, skipLine: '151 earlier messages were skipped; showing the newest 50.' },
      { label: '1,260 missed', count: 1260, shown: 50, skipLine: '1,210 earlier messages were skipped; showing the newest 50.' },
    ];
    for (const c of cases) {
      // Missed: the connection is down while they are published.
      relay.refuse = true;
      relay.dropAll();
      const label = unique(c.label);
      await chat.stack.db.query(
        `INSERT INTO public.messages (channel, content, user_id)
         SELECT 'global', $1 || ' ' || n, $2 FROM generate_series(1, $3::int) AS n`,
        [label, DEMO.borin.id, c.count],
      );
      const ready = await readyCount(page);
      await page.evaluate(() => {
        window.__batches = [];
      });
      relay.refuse = false;
      await waitForLive(overlay, ready + 1);
      await waitForChat(overlay, `${label} ${c.count}`, 30000);
      const rows = await page.$$eval('#messages .msg-row', (all) =>
        all.map((row) => ({ system: row.classList.contains('msg-system'), text: row.textContent })),
      );
      // The catch-up's lines start at its skip line, or at the first line of
      // the label (a later "ready" line may follow them).
      const firstOfLabel = rows.findIndex((row) => !row.system && row.text.startsWith(`Borin ${label} `));
      const at = c.skipLine ? firstOfLabel - 1 : firstOfLabel;
      const added = rows.slice(firstOfLabel).filter((row) => !row.system);
      assert.deepEqual(
        added.map((row) => row.text),
        Array.from({ length: c.shown }, (_, i) => `Borin ${label} ${c.count - c.shown + i + 1}`),
        c.label,
      );
      if (c.skipLine) assert.deepEqual(rows[at], { system: true, text: `[system] ${c.skipLine}` }, c.label);
      else assert.ok(!rows[at - 1]?.text.endsWith('showing the newest 50.'), c.label);
      // One batch: the ready line, then every added line (and the skip line) at once.
      const batches = await page.evaluate(() => window.__batches);
      assert.ok(batches.includes(c.shown + (c.skipLine ? 1 : 0)), `${c.label}: added at once (${batches.join(', ')})`);
    }
    // A later catch-up finds nothing more to add or skip.
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    const after = unique('after');
    await borin.post(after);
    await waitForChat(overlay, after);
    const skipLines = (await systemLines(page)).filter((line) => line.endsWith('showing the newest 50.'));
    assert.equal(skipLines.length, 2);
  });
});

// The connection marker over the list, as the player sees it.
const markerState = (page) =>
  page.$eval('#connection-marker', (marker) => ({ shown: !marker.hidden && marker.offsetParent !== null, text: marker.textContent }));

test('realtime: with the backend down the marker says "Reconnecting…" and no line piles up; back, the missed messages arrive and the marker goes', async (t) => {
  let backend;
  try {
    await withOverlay(
      t,
      chat.suite,
      {
        storage,
        beforeLoad: async (page) => {
          backend = await relayBackend(page, chat.stack);
        },
      },
      async (overlay) => {
        const { page } = overlay;
        await waitForLive(overlay);
        assert.equal((await markerState(page)).shown, false, 'no marker while all is well');
        const linesBefore = await systemLines(page);

        await backend.stop();
        await overlay.waitFor(async () => {
          const marker = await markerState(page);
          return marker.shown && marker.text === 'Reconnecting…';
        }, 'the marker');
        const missed = unique('while the backend was down');
        await borin.post(missed);
        // The client tries again and again meanwhile: the marker stays and
        // says it all, the list gets no line for it.
        const triedBefore = backend.relay.attempts;
        await overlay.waitFor(() => backend.relay.attempts >= triedBefore + 3, 'three more attempts to connect', 60000);
        assert.equal((await markerState(page)).shown, true, 'the marker stays while down');
        assert.deepEqual(await systemLines(page), linesBefore, 'no system line while down');

        await backend.start();
        await waitForChat(overlay, missed, 40000);
        await overlay.waitFor(async () => !(await markerState(page)).shown, 'the marker gone once it is back');
        assert.deepEqual((await systemLines(page)).slice(linesBefore.length), [READY], 'one line: live again');
      },
    );
  } finally {
    await backend?.close();
  }
});
