// Whether the player is looking at the overlay. While its window has no focus
// and no pointer over it (a game in front of the player), `body` carries
// data-idle="1" and the sheet holds the endless animations still and drops
// the backdrop blurs: each of them would otherwise redraw the window on every
// frame, frames taken from the game. Focus or a pointer over the window
// brings the full look back at once.

let target = null;
let focused = true;
let hovered = false;
let held = false;

function update() {
  if (!target) return;
  const idle = held || document.visibilityState === 'hidden' || (!focused && !hovered);
  const value = idle ? '1' : '0';
  if (target.dataset.idle !== value) target.dataset.idle = value;
}

function onFocus() {
  focused = true;
  update();
}

function onBlur() {
  focused = false;
  update();
}

function onPointerOver() {
  if (hovered) return;
  hovered = true;
  update();
}

// A pointer leaving the window has nowhere to go inside the page.
function onPointerOut(event) {
  if (event.relatedTarget !== null) return;
  hovered = false;
  update();
}

// Glance mode keeps the idle look whatever the focus. The pointer passes
// through the window meanwhile, so no pointer-out will come: entering it
// forgets the hover, and leaving it reads the hover afresh.
export function holdIdle(on) {
  held = Boolean(on);
  hovered = held ? false : document.documentElement.matches(':hover');
  update();
}

export function isIdle() {
  return target?.dataset.idle === '1';
}

// Starts following focus, hover and visibility for `body` (once).
export function watchIdle(body = document.body) {
  if (target || !body) return;
  target = body;
  focused = document.hasFocus();
  hovered = document.documentElement.matches(':hover');
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('mouseover', onPointerOver, { passive: true });
  document.addEventListener('mouseout', onPointerOut, { passive: true });
  document.addEventListener('visibilitychange', update);
  update();
}
