// A few demo players who keep talking, so a newcomer sees the feed move. They
// post like any player: signed in with the demo password, a pending insert
// through REST under their own session, then the website's moderation
// request with their access token.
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

const CHATTERS = ['ayla@orvane.test', 'borin@orvane.test', 'cyra@orvane.test'];

/** Options: settings, backendUrl, anonKey, websiteUrl, log. */
export function startChatter({ settings, backendUrl, anonKey, websiteUrl, log = () => {} }) {
  // One signed-in client per chatter, made at its first post; each renews
  // its own token when it runs out.
  const clients = new Map();
  async function signedIn(email) {
    if (!clients.has(email)) {
      const sb = createClient(backendUrl, anonKey, {
        auth: { persistSession: false, autoRefreshToken: false },
        realtime: { transport: WebSocket },
      });
      const { error } = await sb.auth.signInWithPassword({ email, password: settings.demoPassword });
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
    const email = CHATTERS[n % CHATTERS.length];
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
