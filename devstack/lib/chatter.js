// A few players who keep talking, so a newcomer sees the feed move. They
// post like any player: a pending insert under their own claims, then the
// website's moderation request.
import { asCaller } from './db.js';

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
// made when the chatter starts, confirmed, and nobody can sign in as them:
// their password is a random one that is thrown away.
export const VOICES = [
  { id: 'c4a77e00-0000-4000-8000-000000000101', email: 'brannoc@chatter.orvane.test', name: 'Brannoc', color: '#C79C6E' },
  { id: 'c4a77e00-0000-4000-8000-000000000102', email: 'selwyn@chatter.orvane.test', name: 'Selwyn', color: '#69CCF0' },
  { id: 'c4a77e00-0000-4000-8000-000000000103', email: 'quillara@chatter.orvane.test', name: 'Quillara', color: '#FFF569' },
];

async function ensureVoices(pool) {
  for (const voice of VOICES) {
    await pool.query(
      `INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_app_meta_data, raw_user_meta_data)
       VALUES ($1, $2, extensions.crypt(gen_random_uuid()::text, extensions.gen_salt('bf', 8)), now(),
               '{"provider": "email", "providers": ["email"], "chatter": true}', jsonb_build_object('display_name', $3::text))
       ON CONFLICT (id) DO NOTHING`,
      [voice.id, voice.email, voice.name]);
    await pool.query('UPDATE public.profiles SET class_color_hex = $2 WHERE id = $1 AND class_color_hex IS NULL', [voice.id, voice.color]);
  }
}

export function startChatter({ settings, pools, websiteUrl, log = () => {} }) {
  let n = 0;
  let running = false;
  // Until the voices exist nothing is posted; a failure is told and tried
  // again at the next tick.
  let voices = null;
  const ready = () => {
    voices ??= ensureVoices(pools.admin).catch((err) => {
      voices = null;
      throw err;
    });
    return voices;
  };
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
    const userId = VOICES[n % VOICES.length].id;
    const content = LINES[n % LINES.length];
    n++;
    try {
      const caller = { role: 'authenticated', claims: { sub: userId, role: 'authenticated' }, method: 'POST', path: '/rest/v1/messages_pending_tbl' };
      const res = await asCaller(pools.api, caller, (c) => c.query(
        'INSERT INTO public.messages_pending_tbl (channel_id, content, user_id) VALUES ($1, $2, $3) RETURNING id',
        [settings.globalChannelId, content, userId]));
      const answer = await fetch(`${websiteUrl}/api/moderation`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ pendingId: Number(res.rows[0].id) }),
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
