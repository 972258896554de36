// The presence heartbeat: while a player is signed in, one row per player,
// client and channel in user_heartbeat carries the time of the latest ping.

import { ErrorKind, heartbeatUpsert } from '../lib/backend.js';
import { backendClient, currentChannel } from './state.js';

const HEARTBEAT_INTERVAL_MS = 45000;

let heartbeatTimer = null;

// `owner` is the session scope the heartbeat belongs to: a ping asked for
// after that session ended is not sent.
export async function sendHeartbeat(userId, owner = null) {
  const client = backendClient();
  if (!client || owner?.ended) return;
  const channel = (currentChannel || 'global').toLowerCase();
  console.log('[overlay-heartbeat] ping start', { userId, channel });
  const { error } = await heartbeatUpsert(client, userId, channel);
  if (!error) return;
  // An unreachable backend is no reason to stop: the next ping goes out on
  // time and lands once it answers again.
  if (error.kind === ErrorKind.NETWORK) console.warn('[overlay-heartbeat] backend not reachable:', error.cause ?? error);
  else if (error.thrown) console.error('[overlay-heartbeat] ping failed:', error.cause ?? error);
  else console.warn('[overlay-heartbeat] upsert error:', error);
}

// Pings at once, then every 45 s; a running heartbeat is replaced, so there is
// never more than one timer. It ends with `owner`, the session it serves.
export function startHeartbeat(userId, owner = null) {
  stopHeartbeat();
  if (owner?.ended) return;
  void sendHeartbeat(userId, owner);
  heartbeatTimer = setInterval(() => void sendHeartbeat(userId, owner), HEARTBEAT_INTERVAL_MS);
}

export function stopHeartbeat() {
  if (heartbeatTimer === null) return;
  clearInterval(heartbeatTimer);
  heartbeatTimer = null;
}
