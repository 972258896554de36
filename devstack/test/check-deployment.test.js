// scripts/check-deployment against devstack: every item ok and nothing left
// behind; against a stand-in set up wrong, each fault named.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import { useStack, extraServers } from '../test-support/helpers.js';
import { resolveSettings } from '../lib/config.js';
import { migrate } from '../lib/migrate.js';
import { createWebsite } from '../../website/src/app.js';
import { capacity } from '../../scripts/lib/check-deployment.js';

const SCRIPT = new URL('../../scripts/check-deployment', import.meta.url).pathname;

let stack;
before(async () => { stack = await useStack(); });
after(async () => { await stack?.stop(); });

function check(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ORVANE_')));
  return new Promise((resolve) => {
    execFile(SCRIPT, args, { env: { ...clean, ...env }, timeout: 120000 }, (err, stdout, stderr) => {
      const lines = stdout.split('\n').filter((l) => /^(ok|FAIL|skip) /.test(l));
      const items = Object.fromEntries(lines.map((l) => {
        const m = /^(ok|FAIL|skip)\s+(.+?)(?:: (.*))?$/.exec(l);
        return [m[2], { status: m[1], detail: m[3] ?? '' }];
      }));
      resolve({ code: err ? err.code : 0, stdout, stderr, items });
    });
  });
}

async function leftovers() {
  const { rows } = await stack.db.query(`SELECT (SELECT count(*) FROM auth.users)::int AS users, (SELECT count(*) FROM public.messages)::int AS messages,
    (SELECT count(*) FROM public.channels)::int AS channels, (SELECT count(*) FROM devstack.mail)::int AS mails,
    (SELECT count(*) FROM public.messages_pending_tbl)::int AS pending`);
  return rows[0];
}

test('a well set-up deployment (devstack): every item ok, from the exported variables, and nothing left behind', { timeout: 180000 }, async () => {
  const before = await leftovers();
  const r = await check([], {
    ORVANE_BACKEND_URL: stack.backendUrl, ORVANE_ANON_KEY: stack.anonKey, ORVANE_SERVICE_KEY: stack.serviceKey, ORVANE_WEBSITE_URL: stack.websiteUrl,
  });
  assert.equal(r.code, 0, r.stdout + r.stderr);
  assert.ok(Object.keys(r.items).length > 0, r.stdout);
  for (const [name, { status, detail }] of Object.entries(r.items)) assert.equal(status, 'ok', `${name}: ${detail}`);
  assert.ok(!r.stdout.includes(stack.serviceKey) && !r.stderr.includes(stack.serviceKey));
  assert.deepEqual(await leftovers(), before);

  // Without the service key and the website: what needs them is skipped, not failed.
  const partial = await check(['--backend', stack.backendUrl, '--anon-key', stack.anonKey]);
  assert.equal(partial.code, 0, partial.stdout);
  assert.equal(partial.items['a signed-in player cannot publish or moderate'].status, 'skip');
  assert.equal(partial.items['the website'].status, 'skip');
  const usage = await check([]);
  assert.equal(usage.code, 2);
});

test('a deployment set up wrong: each fault is named with what to fix', { timeout: 180000 }, async () => {
  const suffix = randomUUID().slice(0, 8);
  const owner = `misset_owner_${suffix}`;
  const database = `misset_${suffix}`;
  await stack.db.query(`CREATE ROLE ${owner} NOLOGIN NOSUPERUSER NOCREATEROLE NOCREATEDB`);
  await stack.db.query(`CREATE DATABASE ${database} OWNER ${owner}`);
  const url = new URL(stack.pgUrl);
  url.pathname = `/${database}`;
  const authUrl = new URL(url);
  authUrl.username = 'authenticator';
  let servers;
  let site;
  try {
    await migrate(url.toString(), resolveSettings(), { seed: false, ownerRole: owner });
    const db = new pg.Client({ connectionString: url.toString() });
    await db.connect();
    try {
      await db.query(`
        UPDATE public.channels SET id = gen_random_uuid() WHERE key = 'global';
        GRANT INSERT ON public.messages TO anon, authenticated;
        GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO anon, authenticated;
        CREATE POLICY messages_insert_any ON public.messages FOR INSERT TO anon, authenticated WITH CHECK (true);
        GRANT EXECUTE ON FUNCTION public.moderate_pending(bigint, boolean, text) TO anon;
        ALTER PUBLICATION supabase_realtime DROP TABLE public.messages;
        CREATE POLICY pending_read_any ON public.messages_pending_tbl FOR SELECT TO authenticated USING (true);
        CREATE OR REPLACE FUNCTION public.handle_new_user() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
        BEGIN
          INSERT INTO public.profiles (id, display_name, confirmed_at) VALUES (NEW.id, NEW.raw_user_meta_data ->> 'display_name', now());
          RETURN NEW;
        END $$;
        CREATE OR REPLACE FUNCTION public.review_pending(pending_id bigint, player_id uuid) RETURNS jsonb
        LANGUAGE sql SECURITY DEFINER SET search_path = '' AS $$ SELECT moderation.review(pending_id) $$;
        DROP POLICY overlay_channels_read ON realtime.messages;
        CREATE POLICY anyone_reads ON realtime.messages FOR SELECT TO anon, authenticated USING (true);
        CREATE POLICY anyone_sends ON realtime.messages FOR INSERT TO anon, authenticated WITH CHECK (true);`);
    } finally {
      await db.end();
    }
    servers = await extraServers(stack, { pgUrl: url.toString(), authenticatorUrl: authUrl.toString(), confirmEmail: false });
    site = createWebsite({ backendUrl: servers.backendUrl, serviceKey: servers.serviceKey, anonKey: servers.anonKey,
      allowedOrigins: ['https://elsewhere.example'], log: () => {} });
    await site.listen(0, '127.0.0.1');

    const r = await check(['--backend', servers.backendUrl, '--anon-key', servers.anonKey, '--service-key', servers.serviceKey, '--website', site.url]);
    assert.equal(r.code, 1, r.stdout + r.stderr);
    const expected = {
      'the global channel row': /no channel 98d09700-c18f-4c12-9820-7858ef5ebae0 with key "global"/,
      'anonymous writes refused': /the public key can insert into messages/,
      'the moderation functions refuse the public key': /moderate_pending runs with the public key/,
      'a signed-in player cannot publish or moderate': /a player can insert into messages/,
      'realtime delivers a new message': /ALTER PUBLICATION supabase_realtime ADD TABLE public.messages/,
      'email confirmation on': /turn on Authentication → Email → "Confirm email"/,
      "the overlay's channel is private": /the public key alone can join overlay_messages_global/,
      "the website allows the overlay's origin (orvane://localhost)": /ORVANE_ALLOWED_ORIGINS/,
      "a player cannot read another player's rows": /can read another player's pending lines; apply supabase\/migrations/,
      'display names are unique and public once confirmed': /got the same name/,
      'the website moderates a line for its author only': /with another player's token answered 200, not 404; the line was (approved|rejected) by a caller who is not its author/,
    };
    for (const [name, detail] of Object.entries(expected)) {
      assert.equal(r.items[name]?.status, 'FAIL', `${name}\n${r.stdout}`);
      assert.match(r.items[name].detail, detail, name);
    }
    for (const name of ['anonymous reads of messages and profiles', 'the service key may call the rules', 'the website answers /healthz',
      'the website reaches the rules with its service key']) {
      assert.equal(r.items[name]?.status, 'ok', `${name}\n${r.stdout}`);
    }
    // The probes were removed again, even where they got through.
    const probe = new pg.Client({ connectionString: url.toString() });
    await probe.connect();
    try {
      const { rows } = await probe.query(`SELECT (SELECT count(*) FROM public.messages)::int AS messages, (SELECT count(*) FROM auth.users)::int AS users,
        (SELECT count(*) FROM public.channels)::int AS channels`);
      assert.deepEqual(rows[0], { messages: 0, users: 0, channels: 1 });
    } finally {
      await probe.end();
    }
  } finally {
    await site?.close();
    await servers?.close();
    await stack.db.query(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    await stack.db.query(`DROP ROLE IF EXISTS ${owner}`);
  }
});

test('the capacity print: what a feed costs at a size, against the plan it is on', () => {
  const cases = [
    ['live: a Pro community of 500 at one line a second is at the quota', { feed: 'live', plan: 'pro', players: 500, lines: 1 }, /ORVANE_FEED=scaled/],
    ['live: 100 players at half a line a second on Pro', { feed: 'live', plan: 'pro', players: 100, lines: 0.5 }, null],
    ['live: within the messages but past the connections', { feed: 'live', plan: 'free', players: 300, lines: 0.1 }, /players past 200/],
    ['scaled: 10,000 players at 5 lines a second on Team', { feed: 'scaled', plan: 'team', players: 10000, lines: 5 }, null],
    ['scaled: 10,000 players on Free, whose nudges pass its quota', { feed: 'scaled', plan: 'free', players: 10000, lines: 5 }, /a plan above 500 messages\/s/],
  ];
  for (const [label, size, over] of cases) {
    const result = capacity(size);
    if (over) assert.match(result.over ?? '', over, label);
    else assert.equal(result.over, null, label);
    assert.ok(result.lines.length >= 2, label);
  }
  assert.match(capacity({ feed: 'live', plan: 'pro', players: 500, lines: 1 }).lines[0], /500 events\/s \(100 % of the pro plan's 500\)/);
  assert.match(capacity({ feed: 'scaled', plan: 'team', players: 10000, lines: 5 }).lines[0], /at most 500 events\/s/);
});
