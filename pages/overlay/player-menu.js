// Pop-ups built by script (the player menu and the profile card) and the one
// way to close them.

const POPUP_IDS = ['orvane-user-menu', 'orvane-profile-card'];

export function isInsidePopup(node) {
  if (!(node instanceof Node)) return false;
  return POPUP_IDS.some((id) => document.getElementById(id)?.contains(node));
}

// Hides whichever pop-ups exist; they are built on first use.
export function closePopups() {
  for (const id of POPUP_IDS) {
    const popup = document.getElementById(id);
    if (popup) popup.style.display = 'none';
  }
}

// Opens the player menu for the selected player at a viewport point.
export function openPlayerMenu(_anchorX, _anchorY) {}
