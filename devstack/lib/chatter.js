// A few players who keep talking, so a newcomer sees the feed move. They
// post like any player: signed in with a password, a pending insert through
// REST under their own session, then the website's moderation request with
// their access token.
import { randomBytes } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

export const LINES = [
  'Anyone seen the rare spawn near Stranglethorn?',
  'Raid invites going out in 10',
  'Selling a stack of Runecloth, whisper me',
  'gg everyone, clean clear tonight',
  'Which realm has the shortest queue right now?',
  'Just hit 60 on my priest!',
  'Need one more for Upper Blackrock Spire',
  'Does anyone know where the quest turn-in for this is?',
  'Brb, pulling the next pack',
  'The overlay looks great over the game',
];

// The voices: players of their own, never the demo accounts a newcomer is
// told to sign in with (who would then see lines they never typed). They are
// made when the chatter starts, confirmed, with a password drawn afresh at
// each start that only this process knows, so nobody else can sign in as
// them.
export const VOICES = [
  { id: 'c4a77e00-0000-4000-8000-000000000101', email: 'brannoc@chatter.orvane.test', name: 'Brannoc', color: '#C79C6E' },
  { id: 'c4a77e00-0000-4000-8000-000000000102', email: 'selwyn@chatter.orvane.test', name: 'Selwyn', color: '#69CCF0' },
  { id: 'c4a77e00-0000-4000-8000-000000000103', email: 'quillara@chatter.orvane.test', name: 'Quillara', color: '#FFF569' },
];

async function ensureVoices(pool, password) {
  for (const voice of VOICES) {
    await pool.query(
      `INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_app_meta_data, raw_user_meta_data)
       VALUES ($1, $2, extensions.crypt($4, extensions.gen_salt('bf', 8)), now(),
               '{"provider": "email", "providers": ["email"], "chatter": true}', jsonb_build_object('display_name', $3::text))
       ON CONFLICT (id) DO UPDATE SET encrypted_password = EXCLUDED.encrypted_password`,
      [voice.id, voice.email, voice.name, password]);
    await pool.query('UPDATE public.profiles SET class_color_hex = $2 WHERE id = $1 AND class_color_hex IS NULL', [voice.id, voice.color]);
  }
}

/** Options: settings, pools, backendUrl, anonKey, websiteUrl, log. */
export function startChatter({ settings, pools, backendUrl, anonKey, websiteUrl, log = () => {} }) {
  const password = randomBytes(24).toString('base64url');
  // Until the voices exist nothing is posted; a failure is told and tried
  // again at the next tick.
  let voices = null;
  const ready = () => {
    voices ??= ensureVoices(pools.admin, password).catch((err) => {
      voices = null;
      throw err;
    });
    return voices;
  };

  // One signed-in client per voice, made at its first post; each renews its
  // own token when it runs out.
  const clients = new Map();
  async function signedIn(email) {
    if (!clients.has(email)) {
      const sb = createClient(backendUrl, anonKey, {
        auth: { persistSession: false, autoRefreshToken: false },
        realtime: { transport: WebSocket },
      });
      const { error } = await sb.auth.signInWithPassword({ email, password });
      if (error) throw new Error(`${email} cannot sign in: ${error.message}`);
      clients.set(email, sb);
    }
    const sb = clients.get(email);
    const { data, error } = await sb.auth.getSession();
    if (error || !data.session) {
      clients.delete(email);
      throw new Error(`${email} lost the session: ${error?.message ?? 'signed out'}`);
    }
    return { sb, session: data.session };
  }

  let n = 0;
  let running = false;
  const tick = async () => {
    if (running) return;
    running = true;
    try {
      await ready();
    } catch (err) {
      log(`[devstack] chatter: its voices could not be made: ${err.message}`);
      running = false;
      return;
    }
    const { email } = VOICES[n % VOICES.length];
    const content = LINES[n % LINES.length];
    n++;
    try {
      const { sb, session } = await signedIn(email);
      const pending = await sb.from('messages_pending_tbl')
        .insert({ channel_id: settings.globalChannelId, content, user_id: session.user.id })
        .select('id')
        .single();
      if (pending.error) throw new Error(`the pending insert failed: ${pending.error.message}`);
      const answer = await fetch(`${websiteUrl}/api/moderation`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${session.access_token}` },
        body: JSON.stringify({ pendingId: pending.data.id }),
      });
      if (!answer.ok) log(`[devstack] chatter: moderation answered ${answer.status}`);
    } catch (err) {
      log(`[devstack] chatter: ${err.message}`);
    } finally {
      running = false;
    }
  };
  const timer = setInterval(tick, settings.chatterIntervalMs);
  return { stop: () => clearInterval(timer) };
}
