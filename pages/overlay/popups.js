// What the two pop-ups built by script (the player menu and the profile card)
// share: their element, their font, player texts in them, placement, and
// closing them.

export const POPUP_FONT = 'system-ui, -apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif';

// The two pop-ups; each is built on first use.
export const MENU_ID = 'orvane-user-menu';
export const CARD_ID = 'orvane-profile-card';
const POPUP_IDS = [MENU_ID, CARD_ID];

export function isInsidePopup(node) {
  if (!(node instanceof Node)) return false;
  return POPUP_IDS.some((id) => document.getElementById(id)?.contains(node));
}

// Hides whichever pop-ups exist.
export function closePopups() {
  for (const id of POPUP_IDS) {
    const popup = document.getElementById(id);
    if (popup) popup.style.display = 'none';
  }
}

// The pop-up with this id, made on first use at the end of the body and kept.
export function popupElement(id, style) {
  let element = document.getElementById(id);
  if (!element) {
    element = document.createElement('div');
    element.id = id;
    // The sheet's common look of pop-ups (readable in every look) hangs on it.
    element.className = 'overlay-popup';
    Object.assign(element.style, style);
    document.body.append(element);
  }
  return element;
}

export function element(tag, style = {}, text = null) {
  const node = document.createElement(tag);
  Object.assign(node.style, style);
  if (text !== null) node.textContent = text;
  return node;
}

// A text a player chose (name, title, character): plain text in its own
// direction, wrapped anywhere and cut after a few lines, so that the pop-up
// keeps about the size it is placed by.
export function nameElement(text, style, lines = 2) {
  const name = element(
    'span',
    {
      minWidth: '0',
      overflowWrap: 'anywhere',
      overflow: 'hidden',
      display: '-webkit-box',
      webkitBoxOrient: 'vertical',
      webkitLineClamp: String(lines),
      ...style,
    },
    text,
  );
  name.dir = 'auto';
  return name;
}

// Next to a point (an author name's centre and bottom edge): centred under
// it, above it when there is no room below, and always `margin` pixels inside
// the viewport, the right edge winning in a viewport too narrow for the box.
export function placePopup(popup, x, y, { width, height, gap, margin }) {
  const viewportWidth = window.innerWidth;
  const viewportHeight = window.innerHeight;
  let left = x - width / 2;
  if (left < margin) left = margin;
  if (left + width > viewportWidth - margin) left = viewportWidth - width - margin;
  let top = y + gap;
  if (top + height > viewportHeight - margin) {
    top = y - height - gap;
    if (top < margin) top = margin;
  }
  popup.style.left = `${left}px`;
  popup.style.top = `${top}px`;
  popup.style.display = 'block';
}
