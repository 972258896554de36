// A few demo players who keep talking, so a newcomer sees the feed move. They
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

const CHATTERS = [
  'a11ce000-0000-4000-8000-000000000001',
  'b0b1e000-0000-4000-8000-000000000002',
  'c1a2e000-0000-4000-8000-000000000003',
];

export function startChatter({ settings, pools, websiteUrl, log = () => {} }) {
  let n = 0;
  let running = false;
  const tick = async () => {
    if (running) return;
    running = true;
    const userId = CHATTERS[n % CHATTERS.length];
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
