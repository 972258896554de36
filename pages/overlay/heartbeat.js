// The presence heartbeat: while a player is signed in, one row per player,
// client and channel in user_heartbeat carries the time of the latest ping.

import { heartbeatUpsert } from '../lib/backend.js';
import { currentChannel } from './feed.js';
import { backendClient } from './session.js';

const HEARTBEAT_INTERVAL_MS = 45000;

let heartbeatTimer = null;

export async function sendHeartbeat(userId) {
  const client = backendClient();
  if (!client) return;
  const channel = (currentChannel || 'global').toLowerCase();
  console.log('[overlay-heartbeat] ping start', { userId, channel });
  const { error } = await heartbeatUpsert(client, userId, channel);
  if (!error) return;
  if (error.thrown) console.error('[overlay-heartbeat] ping failed:', error.cause ?? error);
  else console.warn('[overlay-heartbeat] upsert error:', error);
}

// Pings at once, then every 45 s; a running heartbeat is replaced, so there is
// never more than one timer.
export function startHeartbeat(userId) {
  stopHeartbeat();
  void sendHeartbeat(userId);
  heartbeatTimer = setInterval(() => void sendHeartbeat(userId), HEARTBEAT_INTERVAL_MS);
}

export function stopHeartbeat() {
  if (heartbeatTimer === null) return;
  clearInterval(heartbeatTimer);
  heartbeatTimer = null;
}
