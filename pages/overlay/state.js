// What the overlay's features share, at the bottom of its imports: the page's
// one backend client, the channel shown, the message cache and the author
// clicked last. Features read these and import each other only downwards;
// main.js wires the hooks that would otherwise point back up.

let client = null;

// The page's client; null until the session has made it, and for good when
// making it failed.
export function backendClient() {
  return client;
}

export function setBackendClient(next) {
  client = next;
}

// The current channel key; only "global" is live.
export let currentChannel = 'global';

export function setCurrentChannel(channel) {
  currentChannel = channel;
}

// Message id -> the whole feed row, for every chat line in the list.
export const messageCache = new Map();

// The author name clicked last: { userId, displayName, messageId, anchorX, anchorY }.
export let selectedPlayer = null;

export function selectPlayer(player) {
  selectedPlayer = player;
}
