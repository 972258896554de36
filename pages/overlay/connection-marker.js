// The connection marker: a small pill over the top of the list while the
// live feed is not live, or is still fetching what it missed meanwhile
// ("Reconnecting…"), gone once everything is in. A quiet channel and a lost
// connection then never look alike. It shows only after a short grace, so a
// rejoin that takes a moment does not flash it; while all is well it is not
// displayed and costs nothing.

import { connectionState, isCatchingUp, onConnectionChange } from './connection.js';

const GRACE_MS = 750;
const TEXTS = { connecting: 'Connecting…', reconnecting: 'Reconnecting…' };

let marker = null;
let showTimer = null;
// What the feed was before it went live: a first connection, or a lost one.
let wasDown = 'connecting';

function wanted(state) {
  if (state === 'connecting' || state === 'reconnecting') {
    wasDown = state;
    return TEXTS[state];
  }
  if (state === 'live' && isCatchingUp()) return TEXTS[wasDown];
  if (state === 'stopped') wasDown = 'connecting';
  return null;
}

function update(state) {
  const text = wanted(state);
  if (text === null) {
    clearTimeout(showTimer);
    showTimer = null;
    marker.hidden = true;
    return;
  }
  if (marker.textContent !== text) marker.textContent = text;
  if (!marker.hidden || showTimer) return;
  showTimer = setTimeout(() => {
    showTimer = null;
    if (wanted(connectionState()) !== null) marker.hidden = false;
  }, GRACE_MS);
}

export function attachConnectionMarker(element) {
  if (marker || !element) return;
  marker = element;
  marker.hidden = true;
  onConnectionChange(update);
  update(connectionState());
}
