// A player's full profile, shown over the chat in a frame of its own. The
// overlay page stays loaded underneath: the list with its system lines and
// divider, the live feed and the hotkeys all carry on, and the way back
// (the profile page's back button, or Escape) finds the chat as it was.

const BACK_MESSAGE = 'orvane:profile-back';

let host = null;
let frame = null;
let listening = false;

function onMessage(event) {
  if (!frame || event.source !== frame.contentWindow || event.origin !== window.location.origin) return;
  if (event.data?.type === BACK_MESSAGE) closeProfile();
}

// `shell`: the element the frame fills (the overlay's panel).
export function attachProfileView(shell) {
  host = shell ?? null;
  if (listening) return;
  listening = true;
  window.addEventListener('message', onMessage);
}

export function isProfileOpen() {
  return frame !== null;
}

export function openProfile(userId) {
  if (!host || userId == null || userId === '') return;
  closeProfile();
  frame = document.createElement('iframe');
  frame.id = 'profile-frame';
  frame.className = 'overlay-profile-frame';
  frame.title = 'Player profile';
  frame.src = `public-profile.html?userId=${encodeURIComponent(userId)}`;
  // The profile takes the keys (Escape leads back) once it has loaded.
  frame.addEventListener('load', () => frame?.contentWindow?.focus(), { once: true });
  host.append(frame);
}

export function closeProfile() {
  if (!frame) return;
  const leaving = frame;
  frame = null;
  leaving.remove();
}
