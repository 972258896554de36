// The state of the feed's connection as the transports see it, for whatever
// shows it to the player. A transport reports each change; listeners hear
// only real changes.
//   'connecting'    opening, or waiting to open again after a failure
//   'live'          new messages arrive
//   'reconnecting'  the connection was lost and is being opened again
//   'stopped'       no feed (signed out, or the page is leaving)
// Beside it, whether the feed is still fetching what it missed while the
// connection was not live: until that is in, the list is not complete.

let state = 'stopped';
let catchUps = 0;
const listeners = new Set();

export function connectionState() {
  return state;
}

function notify() {
  for (const listener of listeners) listener(state);
}

export function setConnectionState(next) {
  if (next === state) return;
  state = next;
  notify();
}

export function isCatchingUp() {
  return catchUps > 0;
}

// The feed fetches what it missed once a connection is live; `run` is that
// work (a promise). Listeners hear when the first starts and the last ends.
export function whileCatchingUp(run) {
  catchUps += 1;
  if (catchUps === 1) notify();
  const done = () => {
    catchUps -= 1;
    if (catchUps === 0) notify();
  };
  run.then(done, done);
  return run;
}

// Listeners hear every change of the state or of catching up. Returns a
// function that removes the listener.
export function onConnectionChange(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
