// Checks a deployment of Orvane's backend and website with the official
// client, item by item, and says for each what to fix. Writes only what it
// removes again: confirmed test players made with the service key (no mail
// is sent), a hidden channel with one message for the realtime check.
// See scripts/check-deployment for the usage.
//
// Each item is a small function of the context (see checkDeployment) that
// answers true (ok), { skip: why } or { fail: what to fix }; BACKEND_CHECKS
// and WEBSITE_CHECKS list them in the order they are printed.
import { randomUUID } from 'node:crypto';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { createClient } from '@supabase/supabase-js';

const GLOBAL_CHANNEL_ID = '98d09700-c18f-4c12-9820-7858ef5ebae0';
const OVERLAY_ORIGIN = 'orvane://localhost';
const TIMEOUT_MS = 15000;
const REALTIME_MS = 30000;
const USAGE = `usage: scripts/check-deployment [--backend URL] [--anon-key KEY] [--service-key KEY] [--website URL]
                               [--feed live|scaled] [--plan free|pro|team] [--players N] [--lines PER_SECOND]
  defaults: ORVANE_BACKEND_URL, ORVANE_ANON_KEY, ORVANE_SERVICE_KEY, ORVANE_WEBSITE_URL;
  the capacity print: ORVANE_FEED or live, the free plan, 500 players, 1 line a second`;

// The hosted realtime quotas per plan (messages counted at every client,
// as a rolling one-minute average).
const PLANS = {
  free: { connections: 200, messagesPerSecond: 100 },
  pro: { connections: 500, messagesPerSecond: 500 },
  team: { connections: 10000, messagesPerSecond: 2500 },
};
// Postgres Changes are checked against each subscriber's row rules on one
// thread: the hosted service's own benchmark gets about 3,000 such
// deliveries a second.
const RLS_DELIVERIES_PER_SECOND = 3000;
// The scaled feed: the database nudges at most once per 20 s; an overlay
// asks the website's feed about every 2 s while lines come (one request,
// under a kilobyte a second with gzip: bench/README.md).
const NUDGE_EVERY_S = 20;
const SCALED_REQUESTS_PER_PLAYER = 0.5;
const SCALED_BYTES_PER_PLAYER = 850;
const OVERLAY_TOPICS = ['overlay_messages_global', 'overlay_feed_global'];
const NEEDS_SERVICE = { skip: 'needs the service key (--service-key or ORVANE_SERVICE_KEY)' };
const MIGRATIONS = 'apply supabase/migrations with "supabase db push"';

const timedFetch = (url, options = {}) => fetch(url, { ...options, signal: options.signal ?? AbortSignal.timeout(TIMEOUT_MS) });

async function webSocketClass() {
  if (globalThis.WebSocket) return globalThis.WebSocket;
  try {
    return (await import('ws')).default;
  } catch {
    return null;
  }
}

function keyRole(key) {
  if (key.startsWith('sb_publishable_')) return 'anon';
  if (key.startsWith('sb_secret_')) return 'service_role';
  try {
    return JSON.parse(Buffer.from(key.split('.')[1], 'base64url').toString('utf8')).role ?? null;
  } catch {
    return null;
  }
}

const refused = (error) => error && (error.code === '42501' || [401, 403].includes(Number(error.status)));
const describe = (error) => (error ? `${error.code ? `${error.code}: ` : ''}${error.message || 'no message'}` : 'no error');

async function removeMessages(ctx, rows) {
  if (ctx.service && rows?.length) await ctx.service.from('messages').delete().in('id', rows.map((r) => r.id));
}

/**
 * Runs fn(players) with confirmed test players made with the service key,
 * one per entry of `names` (a display name each, or null), each signed in
 * ({ id, email, client, token }); removes them afterwards, and with them
 * their profiles and every row they wrote.
 */
async function withPlayers(ctx, names, fn) {
  const players = [];
  try {
    for (const name of names) {
      const email = `orvane-check-${randomUUID().slice(0, 8)}@example.com`;
      const password = `check-${randomUUID()}`;
      const made = await ctx.service.auth.admin.createUser({
        email, password, email_confirm: true, ...(name ? { user_metadata: { display_name: name } } : {}),
      });
      if (made.error) return { fail: `could not make a test player with the service key (${describe(made.error)})` };
      const player = { id: made.data.user.id, email, client: createClient(ctx.backendUrl, ctx.anonKey, ctx.options) };
      players.push(player);
      const signIn = await player.client.auth.signInWithPassword({ email, password });
      if (signIn.error) return { fail: `a confirmed player cannot sign in (${describe(signIn.error)})` };
      player.token = signIn.data.session.access_token;
    }
    return await fn(players);
  } finally {
    for (const player of players) {
      await player.client.auth.signOut({ scope: 'local' }).catch(() => {});
      const gone = await ctx.service.auth.admin.deleteUser(player.id);
      if (gone.error) ctx.report('FAIL', 'removing a test player', `${player.email} is left (${describe(gone.error)}); delete it under Authentication → Users`);
    }
  }
}

/**
 * Runs fn({ id, key }) with a channel of its own, which the overlay (it
 * listens to "global" only) never shows; removes it and its messages
 * afterwards.
 */
async function withHiddenChannel(ctx, fn) {
  const key = `deployment-check-${randomUUID().slice(0, 8)}`;
  const made = await ctx.service.from('channels').insert({ id: randomUUID(), key, title: 'Deployment check' }).select('id').single();
  if (made.error) return { fail: `could not add a hidden channel with the service key (${describe(made.error)})` };
  try {
    return await fn({ id: made.data.id, key });
  } finally {
    await ctx.service.from('messages').delete().eq('channel', key);
    await ctx.service.from('channels').delete().eq('key', key);
  }
}

async function publicKeyIsAnon(ctx) {
  const role = keyRole(ctx.anonKey);
  if (role === 'service_role') return { fail: 'this is the service key; never build it into the overlay. Use the project\'s anon (public) key' };
  if (role !== 'anon') return { fail: `the key's role is ${role ?? 'unreadable'}; use the project's anon (public) key` };
  if (ctx.serviceKey && keyRole(ctx.serviceKey) !== 'service_role') return { fail: 'the service key given is not a service-role key' };
  return true;
}

async function globalChannelRow(ctx) {
  const { data, error } = await ctx.anon.from('channels').select('id, key').eq('id', GLOBAL_CHANNEL_ID).maybeSingle();
  if (error) return { fail: `reading channels failed (${describe(error)}); ${MIGRATIONS}` };
  if (!data || data.key !== 'global') return { fail: `no channel ${GLOBAL_CHANNEL_ID} with key "global"; apply supabase/migrations (it inserts the row)` };
  return true;
}

async function anonymousReads(ctx) {
  for (const table of ['messages', 'profiles', 'message_feed']) {
    const { error } = await ctx.anon.from(table).select('id').limit(1);
    if (error) return { fail: `reading ${table} with the public key failed (${describe(error)}); apply supabase/migrations (its grants and row rules)` };
  }
  return true;
}

async function anonymousWritesRefused(ctx) {
  const faults = [];
  const probe = await ctx.anon.from('messages').insert({ channel: 'global', content: 'deployment check (removed at once)' }).select('id');
  if (!probe.error) {
    faults.push('the public key can insert into messages');
    await removeMessages(ctx, probe.data);
  } else if (!refused(probe.error)) faults.push(`inserting into messages failed unexpectedly (${describe(probe.error)})`);
  const pending = await ctx.anon.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content: 'deployment check', user_id: randomUUID() });
  if (!refused(pending.error)) faults.push(`inserting a pending message with the public key was not refused (${describe(pending.error)})`);
  const profile = await ctx.anon.from('profiles').update({ display_name: 'deployment check' }).eq('id', randomUUID()).select('id');
  if (!refused(profile.error)) faults.push('the public key may update profiles');
  return faults.length ? { fail: `${faults.join('; ')}. Revoke the grants to anon (apply supabase/migrations)` } : true;
}

async function moderationFunctionsRefusePublicKey(ctx) {
  const faults = [];
  const functions = [
    ['moderate_pending', { pending_id: 0, approve: false }],
    ['review_pending', { pending_id: 0 }],
    ['flood_wait', { pending_id: 0 }],
  ];
  for (const [fn, args] of functions) {
    const { error } = await ctx.anon.rpc(fn, args);
    if (!error) faults.push(`${fn} runs with the public key (revoke EXECUTE from anon and authenticated)`);
    else if (error.code === 'PGRST202') faults.push(`${fn} is missing (apply supabase/migrations)`);
    else if (!refused(error)) faults.push(`${fn}: unexpected answer (${describe(error)})`);
  }
  return faults.length ? { fail: faults.join('; ') } : true;
}

async function serviceKeyCallsRules(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  const { data, error } = await ctx.service.rpc('review_pending', { pending_id: 0 });
  if (error) return { fail: `review_pending with the service key failed (${describe(error)}); apply supabase/migrations, check the key` };
  if (data?.status !== 'not_found') return { fail: `review_pending answered ${JSON.stringify(data)} for a message that does not exist` };
  return true;
}

async function playerCannotPublish(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  return withPlayers(ctx, [null], async ([player]) => {
    const faults = [];
    const own = await player.client.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content: 'deployment check', user_id: player.id }).select('id').single();
    if (own.error) faults.push(`the player cannot store a pending message (${describe(own.error)}); the overlay cannot send`);
    const direct = await player.client.from('messages').insert({ channel: 'global', content: 'deployment check (removed at once)', user_id: player.id }).select('id');
    if (!direct.error) {
      faults.push('a player can insert into messages, skipping moderation');
      await removeMessages(ctx, direct.data);
    } else if (!refused(direct.error)) faults.push(`inserting into messages failed unexpectedly (${describe(direct.error)})`);
    const decide = await player.client.rpc('moderate_pending', { pending_id: own.data?.id ?? 0, approve: true });
    if (!refused(decide.error)) faults.push('a player can call moderate_pending and approve his own message');
    return faults.length ? { fail: `${faults.join('; ')}. Apply supabase/migrations (grants and row rules)` } : true;
  });
}

// The moderators' actions, called by a signed-in player who is no
// moderator: every one refused (the arguments name nothing real, so even a
// wrongly open one changes nothing).
const MODERATOR_ACTIONS = [
  ['mod_queue', {}],
  ['mod_bars', {}],
  ['mod_log', {}],
  ['mod_dismiss_reports', { message_id: 0 }],
  ['mod_remove_message', { message_id: 0 }],
  ['mod_bar_player', { player_id: '00000000-0000-4000-8000-000000000000', bar_seconds: 60, reason: 'deployment check' }],
  ['mod_lift_bar', { player_id: '00000000-0000-4000-8000-000000000000' }],
];

async function playerCannotModerate(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  return withPlayers(ctx, [null], async ([player]) => {
    const open = [];
    for (const [name, args] of MODERATOR_ACTIONS) {
      const { error } = await player.client.rpc(name, args);
      if (['PGRST202', '42883'].includes(error?.code)) {
        return { fail: `${name} is missing: ${MIGRATIONS}` };
      }
      if (!refused(error)) open.push(name);
    }
    return open.length ? { fail: `a player who is no moderator may call ${open.join(', ')}: ${MIGRATIONS}` } : true;
  });
}

// What one player writes about themselves (a pending line, a block, a
// report, a heartbeat) no other player can read.
async function playersReadOnlyTheirOwnRows(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  return withHiddenChannel(ctx, async (channel) => {
    const message = await ctx.service.from('messages').insert({ channel: channel.key, content: 'deployment check (removed at once)' }).select('id').single();
    if (message.error) return { fail: `could not insert a message to report (${describe(message.error)})` };
    return withPlayers(ctx, [null, null], async ([first, second]) => {
      const writes = [
        ['a pending line', first.client.from('messages_pending_tbl').insert({ channel_id: channel.id, content: 'deployment check', user_id: first.id })],
        ['a block', first.client.from('user_blocks').insert({ blocker_id: first.id, blocked_id: second.id })],
        ['a report', first.client.from('message_reports').insert({ message_id: message.data.id, reporter_id: first.id, reason: 'deployment check' })],
        ['a heartbeat', first.client.from('user_heartbeat').insert({ user_id: first.id, client_type: 'overlay', channel: channel.key, source: 'overlay' })],
      ];
      for (const [what, write] of writes) {
        const { error } = await write;
        if (error) return { fail: `a player cannot write ${what} of their own (${describe(error)}); ${MIGRATIONS}` };
      }
      const reads = [
        ['pending lines', 'messages_pending_tbl', 'user_id'],
        ['blocks', 'user_blocks', 'blocker_id'],
        ['reports', 'message_reports', 'reporter_id'],
        ['heartbeats', 'user_heartbeat', 'user_id'],
      ];
      const seen = [];
      for (const [what, table, column] of reads) {
        const { data, error } = await second.client.from(table).select(column).eq(column, first.id);
        if (error && !refused(error)) return { fail: `reading ${table} failed unexpectedly (${describe(error)})` };
        if (data?.length) seen.push(what);
      }
      return seen.length ? { fail: `a player can read another player's ${seen.join(', ')}; apply supabase/migrations (row rules)` } : true;
    });
  });
}

// Two players asking for one name get two names, and an account that was
// never confirmed shows no profile.
async function displayNamesUnique(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  const name = `Check ${randomUUID().slice(0, 8)}`;
  return withPlayers(ctx, [name, name.toUpperCase()], async ([first, second]) => {
    const { data, error } = await ctx.anon.from('profiles').select('id, display_name').in('id', [first.id, second.id]);
    if (error) return { fail: `reading the test players' profiles failed (${describe(error)})` };
    const names = Object.fromEntries((data ?? []).map((row) => [row.id, row.display_name]));
    if (names[first.id] !== name) return { fail: `a new player asking for "${name}" is shown as ${JSON.stringify(names[first.id] ?? null)}; ${MIGRATIONS}` };
    if (!names[second.id] || names[second.id].toLowerCase() === name.toLowerCase()) {
      return { fail: `a second player asking for "${name.toUpperCase()}" got the same name; ${MIGRATIONS} (the display-name rule)` };
    }
    const email = `orvane-check-${randomUUID().slice(0, 8)}@example.com`;
    const unconfirmed = await ctx.service.auth.admin.createUser({ email, password: `check-${randomUUID()}`, user_metadata: { display_name: name } });
    if (unconfirmed.error) return { fail: `could not make an unconfirmed test account (${describe(unconfirmed.error)})` };
    try {
      const hidden = await ctx.anon.from('profiles').select('id').eq('id', unconfirmed.data.user.id);
      if (hidden.data?.length) return { fail: `the profile of an unconfirmed account is public; ${MIGRATIONS}` };
    } finally {
      await ctx.service.auth.admin.deleteUser(unconfirmed.data.user.id);
    }
    return true;
  });
}

async function realtimeDelivers(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  if (!ctx.WebSocket) return { skip: 'needs a WebSocket (Node 22, or the ws package from npm ci)' };
  return withHiddenChannel(ctx, async ({ key }) => {
    const listener = createClient(ctx.backendUrl, ctx.anonKey, ctx.options);
    let received = false;
    // The realtime server tells after the join whether the database
    // subscription works: "Subscribed to PostgreSQL", or an error for a
    // table outside the publication.
    let system = null;
    const channel = listener.channel(`check-${key}`)
      .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter: `channel=eq.${key}` }, () => { received = true; })
      .on('system', {}, (payload) => { if (payload?.extension === 'postgres_changes') system = payload; });
    const publication = 'add the table to the publication (supabase/migrations does: ALTER PUBLICATION supabase_realtime ADD TABLE public.messages)';
    try {
      const status = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve('TIMED_OUT'), TIMEOUT_MS);
        channel.subscribe((s) => {
          if (s !== 'SUBSCRIBED' && s !== 'CHANNEL_ERROR' && s !== 'TIMED_OUT') return;
          clearTimeout(timer);
          resolve(s);
        });
      });
      if (status !== 'SUBSCRIBED') return { fail: `the realtime channel did not subscribe (${status}); check the project's realtime service` };
      const end = Date.now() + REALTIME_MS;
      while (!system && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
      if (system?.status === 'error') return { fail: `realtime refused the subscription ("${system.message}"); ${publication}` };
      // Without word from the server, insert until one arrives all the same.
      let nextInsert = 0;
      while (!received && Date.now() < end) {
        if (Date.now() >= nextInsert) {
          const insert = await ctx.service.from('messages').insert({ channel: key, content: 'deployment check (removed at once)' });
          if (insert.error) return { fail: `could not insert the probe message (${describe(insert.error)})` };
          nextInsert = Date.now() + 3000;
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      return received ? true : { fail: `no insert of messages arrived within ${REALTIME_MS / 1000} s; ${publication}` };
    } finally {
      await listener.removeAllChannels();
    }
  });
}

async function emailConfirmationOn(ctx) {
  const res = await timedFetch(`${ctx.backendUrl}/auth/v1/settings`, { headers: { apikey: ctx.anonKey } });
  if (!res.ok) return { fail: `the Auth settings answered ${res.status}` };
  const settings = await res.json();
  if (settings.mailer_autoconfirm !== false) return { fail: 'new accounts are confirmed without a mail; turn on Authentication → Email → "Confirm email"' };
  return true;
}

async function websiteHealth(ctx) {
  const res = await timedFetch(`${ctx.site}/healthz`);
  const body = await res.json().catch(() => null);
  return res.ok && body?.status === 'ok' ? true : { fail: `${ctx.site}/healthz answered ${res.status}; deploy website/ (npm start) and check its log` };
}

async function websiteAllowsOverlay(ctx) {
  const res = await timedFetch(`${ctx.site}/api/moderation`, {
    method: 'OPTIONS', headers: { Origin: OVERLAY_ORIGIN, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type, authorization' },
  });
  if (res.headers.get('access-control-allow-origin') !== OVERLAY_ORIGIN) {
    return { fail: `the preflight answered ${res.status} without allowing ${OVERLAY_ORIGIN}; set ORVANE_ALLOWED_ORIGINS to include it (the default does)` };
  }
  if (!/(^|[\s,])authorization($|[\s,])/i.test(res.headers.get('access-control-allow-headers') ?? '')) {
    return { fail: 'the preflight does not allow the Authorization header the overlay sends; deploy the current website/' };
  }
  return true;
}

const moderationRequest = (ctx, pendingId, token) => timedFetch(`${ctx.site}/api/moderation`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', Origin: OVERLAY_ORIGIN, ...(token ? { Authorization: `Bearer ${token}` } : {}) },
  body: JSON.stringify({ pendingId }),
});

// A signed-in player's request for a line that does not exist: the website
// asks Auth who calls (with its anon key), then the rules (with its service
// key), and answers 404.
async function websiteReachesRules(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  return withPlayers(ctx, [null], async ([player]) => {
    const res = await moderationRequest(ctx, Number.MAX_SAFE_INTEGER, player.token);
    const body = await res.json().catch(() => null);
    if (res.status === 404 && body?.status === 'not_found') return true;
    if (res.status === 401) return { fail: 'the website refused a signed-in player\'s token; check its ORVANE_BACKEND_URL and ORVANE_ANON_KEY' };
    return { fail: `a moderation request answered ${res.status}; check the website's ORVANE_BACKEND_URL and ORVANE_SERVICE_KEY and its log` };
  });
}

// A player's pending line is moderated for that player only: without a token
// and with another player's the website answers 401 and 404 and leaves the
// line pending. The line is in a hidden channel, so that a website which
// does publish it shows it to nobody.
async function moderationAsksWhoCalls(ctx) {
  if (!ctx.service) return NEEDS_SERVICE;
  return withHiddenChannel(ctx, (channel) => withPlayers(ctx, [null, null], async ([author, stranger]) => {
    const own = await author.client.from('messages_pending_tbl')
      .insert({ channel_id: channel.id, content: 'deployment check (never published)', user_id: author.id }).select('id').single();
    if (own.error) return { fail: `the test player cannot store a pending message (${describe(own.error)})` };
    const faults = [];
    for (const [label, token, status] of [['without a token', null, 401], ["with another player's token", stranger.token, 404]]) {
      const res = await moderationRequest(ctx, own.data.id, token);
      if (res.status !== status) faults.push(`a moderation request ${label} answered ${res.status}, not ${status}`);
    }
    const { data } = await ctx.service.from('messages_pending_tbl').select('status').eq('id', own.data.id).single();
    if (data?.status !== 'pending') faults.push(`the line was ${data?.status ?? 'lost'} by a caller who is not its author`);
    return faults.length ? { fail: `${faults.join('; ')}. Deploy the current website/ (it takes the player's access token)` } : true;
  }));
}

// Joins `topic` as a private channel; resolves the status it came to and
// the reason of a refusal.
function joinPrivate(client, topic, onBroadcast = () => {}) {
  const channel = client.channel(topic, { config: { private: true, broadcast: { self: false } } })
    .on('broadcast', { event: '*' }, (message) => onBroadcast(message));
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ channel, status: 'TIMED_OUT' }), TIMEOUT_MS);
    channel.subscribe((status, err) => {
      if (status !== 'SUBSCRIBED' && status !== 'CHANNEL_ERROR' && status !== 'TIMED_OUT') return;
      clearTimeout(timer);
      resolve({ channel, status, reason: err?.message ?? '' });
    });
  });
}

// The overlay's realtime channels are private: the public key alone cannot
// join them, a signed-in player can, and nothing a player sends on them
// reaches anyone: only the database sends there. The send is tried on the
// nudge topic of a hidden channel of its own (removed afterwards), where a
// line then makes the database send its nudge, which must arrive, alone.
async function privateChannel({ backendUrl, anonKey, service, options }) {
  const rules = 'apply supabase/migrations (the rules on realtime.messages)';
  const stranger = createClient(backendUrl, anonKey, options);
  try {
    for (const topic of OVERLAY_TOPICS) {
      const { status } = await joinPrivate(stranger, topic);
      if (status === 'SUBSCRIBED') return { fail: `the public key alone can join ${topic}; ${rules}, and drop any rule that lets anon read realtime.messages` };
    }
  } finally {
    await stranger.removeAllChannels();
  }
  if (!service) return { skip: 'the public key is refused; the rest needs the service key (--service-key or ORVANE_SERVICE_KEY)' };
  const key = `deployment-check-${randomUUID().slice(0, 8)}`;
  const topic = `overlay_feed_${key}`;
  const email = `orvane-check-${randomUUID().slice(0, 8)}@example.com`;
  const password = `check-${randomUUID()}`;
  const made = await service.auth.admin.createUser({ email, password, email_confirm: true });
  if (made.error) return { fail: `could not make a test player with the service key (${describe(made.error)})` };
  const player = createClient(backendUrl, anonKey, options);
  const listener = createClient(backendUrl, anonKey, options);
  try {
    const channelRow = await service.from('channels').insert({ id: randomUUID(), key, title: 'Deployment check' });
    if (channelRow.error) return { fail: `could not add a hidden channel with the service key (${describe(channelRow.error)})` };
    for (const client of [player, listener]) {
      const signIn = await client.auth.signInWithPassword({ email, password });
      if (signIn.error) return { fail: `a confirmed player cannot sign in (${describe(signIn.error)})` };
      await client.realtime.setAuth(signIn.data.session.access_token);
    }
    const heard = [];
    const joined = await joinPrivate(listener, topic, (message) => heard.push(message));
    if (joined.status !== 'SUBSCRIBED') {
      return { fail: `a signed-in player cannot join the overlay's channel (${joined.status}${joined.reason ? `: ${joined.reason}` : ''}); ${rules}` };
    }
    const probe = randomUUID();
    const sender = await joinPrivate(player, topic);
    if (sender.status === 'SUBSCRIBED') await sender.channel.send({ type: 'broadcast', event: 'wake', payload: { probe } });
    await sender.channel.httpSend('wake', { probe }).catch(() => {});
    const line = await service.from('messages').insert({ channel: key, content: 'deployment check (removed at once)' });
    if (line.error) return { fail: `could not insert the probe message (${describe(line.error)})` };
    const end = Date.now() + REALTIME_MS;
    while (Date.now() < end && !heard.some((m) => m?.event === 'wake' && m.payload?.probe === undefined)) await new Promise((r) => setTimeout(r, 100));
    // A player's send would have come before the database's, or just after.
    await new Promise((r) => setTimeout(r, 1000));
    if (heard.some((m) => m?.payload?.probe === probe)) {
      return { fail: `a signed-in player's broadcast on the overlay's channel reached another player; remove every INSERT rule on realtime.messages that covers the overlay's topics (${OVERLAY_TOPICS.join(', ')})` };
    }
    if (!heard.some((m) => m?.event === 'wake')) {
      return { fail: `the database's nudge on ${topic} did not arrive within ${REALTIME_MS / 1000} s; apply supabase/migrations (the feed positions and their nudge)` };
    }
    return true;
  } finally {
    await player.removeAllChannels();
    await listener.removeAllChannels();
    await player.auth.signOut({ scope: 'local' }).catch(() => {});
    await listener.auth.signOut({ scope: 'local' }).catch(() => {});
    await service.from('messages').delete().eq('channel', key);
    await service.from('channels').delete().eq('key', key);
    const gone = await service.auth.admin.deleteUser(made.data.user.id);
    if (gone.error) throw new Error(`${email} is left (${describe(gone.error)}); delete it under Authentication → Users`);
  }
}

// What the chosen feed costs at the given size against the plan's quotas:
// one line each for realtime, REST and the website, and a verdict.
export function capacity({ feed, plan, players, lines }) {
  const quota = PLANS[plan];
  const out = [];
  const pct = (x, of) => `${Math.round((100 * x) / of)} % of`;
  const n = (x) => Math.round(x).toLocaleString('en-US');
  let over = null;
  if (feed === 'live') {
    const events = players * lines;
    out.push(`realtime: each line is one delivery per player: ${n(events)} events/s (${pct(events, quota.messagesPerSecond)} the ${plan} plan's ${n(quota.messagesPerSecond)}), ${n(players)} connections (${pct(players, quota.connections)} its ${n(quota.connections)})`);
    out.push(`row rules: ${n(events)} checked deliveries/s (the service manages about ${n(RLS_DELIVERIES_PER_SECOND)})`);
    out.push('REST: no request per line (authors are asked for once per player); the website: moderation only');
    if (events >= quota.messagesPerSecond) over = `at the quota the service drops new lines without a word: build the overlay with ORVANE_FEED=scaled (and a CDN in front of the website), or a plan above ${n(events)} messages/s`;
    else if (players > quota.connections) over = `players past ${n(quota.connections)} get no live updates: build with ORVANE_FEED=scaled or take a larger plan`;
    else if (events > RLS_DELIVERIES_PER_SECOND) over = 'the row-rule checks fall behind at this size: build the overlay with ORVANE_FEED=scaled';
  } else {
    const events = players / NUDGE_EVERY_S;
    out.push(`realtime: one nudge per quiet spell, at most one per ${NUDGE_EVERY_S} s, to each player: at most ${n(events)} events/s (${pct(events, quota.messagesPerSecond)} the ${plan} plan's ${n(quota.messagesPerSecond)}); none while lines keep coming`);
    out.push(`the website: about ${SCALED_REQUESTS_PER_PLAYER} requests and ${SCALED_BYTES_PER_PLAYER} bytes per player and second at the CDN (${n(players * SCALED_REQUESTS_PER_PLAYER)} requests/s, ${n((players * SCALED_BYTES_PER_PLAYER) / 1000)} KB/s), about 1 request/s per website copy behind it, and at most one database read a second per copy; no REST request per line`);
    if (players > quota.connections) out.push(`connections: ${n(players)} players, ${n(quota.connections)} allowed: the players past it poll without the nudge (quiet channels wake up to 15 s later for them)`);
    if (events >= quota.messagesPerSecond) over = `a nudge past the quota closes the channels it would reach (they poll on): a plan above ${n(events)} messages/s keeps it`;
  }
  return { lines: out, over };
}

export const BACKEND_CHECKS = [
  ['the public key is the anon key', publicKeyIsAnon],
  ['the global channel row', globalChannelRow],
  ['anonymous reads of messages and profiles', anonymousReads],
  ['anonymous writes refused', anonymousWritesRefused],
  ['the moderation functions refuse the public key', moderationFunctionsRefusePublicKey],
  ['the service key may call the rules', serviceKeyCallsRules],
  ['a signed-in player cannot publish or moderate', playerCannotPublish],
  ["a player cannot call the moderators' actions", playerCannotModerate],
  ["a player cannot read another player's rows", playersReadOnlyTheirOwnRows],
  ['display names are unique and public once confirmed', displayNamesUnique],
  ['realtime delivers a new message', realtimeDelivers],
  ["the overlay's channel is private", privateChannel],
  ['email confirmation on', emailConfirmationOn],
];

export const WEBSITE_CHECKS = [
  ['the website answers /healthz', websiteHealth],
  [`the website allows the overlay's origin (${OVERLAY_ORIGIN})`, websiteAllowsOverlay],
  ['the website reaches the rules with its service key', websiteReachesRules],
  ["the website moderates a line for its author only", moderationAsksWhoCalls],
];

export async function checkDeployment({ backendUrl, anonKey, serviceKey, websiteUrl }, report) {
  const WebSocket = await webSocketClass();
  const options = {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: timedFetch },
    realtime: WebSocket ? { transport: WebSocket } : { transport: class { constructor() { throw new Error('no WebSocket'); } } },
  };
  const ctx = {
    backendUrl, anonKey, serviceKey, options, WebSocket, report,
    anon: createClient(backendUrl, anonKey, options),
    service: serviceKey ? createClient(backendUrl, serviceKey, options) : null,
    site: websiteUrl ? websiteUrl.replace(/\/+$/, '') : null,
  };

  async function item(name, check) {
    try {
      const outcome = await check(ctx);
      if (outcome === undefined || outcome === true) report('ok', name);
      else if (outcome.skip) report('skip', name, outcome.skip);
      else report('FAIL', name, outcome.fail);
    } catch (err) {
      report('FAIL', name, `could not check: ${err.message}`);
    }
  }

  for (const [name, check] of BACKEND_CHECKS) await item(name, check);
  if (!ctx.site) {
    report('skip', 'the website', 'needs the website URL (--website or ORVANE_WEBSITE_URL)');
    return;
  }
  for (const [name, check] of WEBSITE_CHECKS) await item(name, check);
}

async function main() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        backend: { type: 'string' }, 'anon-key': { type: 'string' }, 'service-key': { type: 'string' }, website: { type: 'string' },
        feed: { type: 'string' }, plan: { type: 'string' }, players: { type: 'string' }, lines: { type: 'string' }, help: { type: 'boolean' },
      },
    }));
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (values.help) {
    console.log(USAGE);
    return;
  }
  const env = process.env;
  const settings = {
    backendUrl: (values.backend || env.ORVANE_BACKEND_URL || '').replace(/\/+$/, ''),
    anonKey: values['anon-key'] || env.ORVANE_ANON_KEY || '',
    serviceKey: values['service-key'] || env.ORVANE_SERVICE_KEY || '',
    websiteUrl: values.website || env.ORVANE_WEBSITE_URL || '',
  };
  if (!settings.backendUrl || !settings.anonKey) {
    console.error(`the backend URL and the public key are needed\n${USAGE}`);
    process.exit(2);
  }
  const size = {
    feed: values.feed || env.ORVANE_FEED || 'live',
    plan: values.plan || 'free',
    players: values.players === undefined ? null : Number(values.players),
    lines: Number(values.lines ?? 1),
  };
  if (!['live', 'scaled'].includes(size.feed) || !PLANS[size.plan] || !(size.players === null || size.players > 0) || !(size.lines > 0)) {
    console.error(`--feed is live or scaled, --plan free, pro or team, --players and --lines positive numbers\n${USAGE}`);
    process.exit(2);
  }
  console.log(`checking ${settings.backendUrl}${settings.websiteUrl ? ` and ${settings.websiteUrl}` : ''}`);
  const counts = { ok: 0, FAIL: 0, skip: 0 };
  await checkDeployment(settings, (status, name, detail) => {
    counts[status] += 1;
    console.log(`${status.padEnd(4)}  ${name}${detail ? `: ${detail}` : ''}`);
  });
  printCapacity(size, counts);
  console.log(`${counts.ok} ok, ${counts.FAIL} to fix, ${counts.skip} skipped`);
  process.exitCode = counts.FAIL ? 1 : 0;
}

// The capacity print: what the chosen feed costs per player and per line;
// with --players, at that size against the plan, as an item of its own.
function printCapacity(size, counts) {
  if (size.players === null) {
    const per = size.feed === 'live'
      ? 'each line costs one realtime event per player (and one row-rule check); the plan\'s messages/s divided by the line rate is the most players it carries'
      : `at most one realtime event per player every ${NUDGE_EVERY_S} s, about ${SCALED_REQUESTS_PER_PLAYER} requests and ${SCALED_BYTES_PER_PLAYER} bytes per player and second at the CDN, none per line at the backend`;
    console.log(`note  capacity of the ${size.feed} feed: ${per}; give --players N --lines PER_SECOND --plan PLAN for a verdict`);
    return;
  }
  const { lines: costs, over } = capacity(size);
  console.log(`note  capacity of the ${size.feed} feed at ${size.players.toLocaleString('en-US')} players and ${size.lines} line(s)/s on the ${size.plan} plan:`);
  for (const line of costs) console.log(`      ${line}`);
  if (over) {
    counts.FAIL += 1;
    console.log(`FAIL  capacity: ${over}`);
  } else {
    counts.ok += 1;
    console.log('ok    capacity: within the plan');
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().then(() => setTimeout(() => process.exit(), 100).unref());
}
