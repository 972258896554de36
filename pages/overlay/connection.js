// The state of the feed's connection as the transports see it, for whatever
// shows it to the player. A transport reports each change; listeners hear
// only real changes.
//   'connecting'    opening, or waiting to open again after a failure
//   'live'          new messages arrive
//   'reconnecting'  the connection was lost and is being opened again
//   'stopped'       no feed (signed out, or the page is leaving)

let state = 'stopped';
const listeners = new Set();

export function connectionState() {
  return state;
}

export function setConnectionState(next) {
  if (next === state) return;
  state = next;
  for (const listener of listeners) listener(state);
}

// Returns a function that removes the listener.
export function onConnectionChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
