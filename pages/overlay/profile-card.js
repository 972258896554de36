// The profile card: who the clicked author is (rank, Classic main, join date),
// from the feed row the message cache already holds, with a way to the full
// profile (shown over the chat, profile-view.js). It asks the backend for
// nothing.

import { classicLines, firstPresent, formatJoined, rankLine } from '../lib/player-lines.js';
import { messageCache, selectedPlayer } from './state.js';
import { CARD_ID, POPUP_FONT, closePopups, element, nameElement, placePopup, popupElement } from './popups.js';
import { openProfile } from './profile-view.js';


// Counted at this size whatever the real one; placed against the author name.
const CARD_BOX = { width: 320, height: 220, gap: 16, margin: 16 };

const CARD_STYLE = {
  position: 'fixed',
  zIndex: '10000',
  minWidth: '260px',
  maxWidth: '320px',
  background: '#050712',
  borderRadius: '18px',
  border: '1px solid #22c55e',
  boxShadow: '0 24px 60px rgba(0, 0, 0, 0.9)',
  padding: '14px 16px 16px 16px',
  color: '#f9fafb',
  fontFamily: POPUP_FONT,
  fontSize: '12px',
  overflow: 'hidden',
  display: 'none',
};

const BUTTON_STYLE = {
  width: '100%',
  padding: '8px 12px',
  borderRadius: '9999px',
  border: 'none',
  background: '#f9fafb',
  color: '#020617',
  fontFamily: 'inherit',
  fontSize: '12px',
  fontWeight: '600',
  cursor: 'pointer',
};

// The lines the card shows for a feed row (none without a row).
function cardLines(row) {
  const rank = rankLine({
    level: firstPresent(row, ['xp_level', 'display_level', 'level']),
    title: firstPresent(row, ['xp_title', 'display_title', 'title']),
  });
  const { mainLine, realmLine } = classicLines(row);
  const classic = mainLine && realmLine ? `${mainLine} (${realmLine})` : mainLine;
  const date = formatJoined(row?.joined_at);
  return { rank, classic, joined: date ? `Joined Orvane: ${date}` : '' };
}

function profileButton(userId) {
  const block = element('div', { marginTop: '12px' });
  const button = element('button', BUTTON_STYLE, 'View full profile');
  button.type = 'button';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    closePopups();
    openProfile(userId);
  });
  block.append(button);
  return block;
}

export function openProfileCard() {
  const record = selectedPlayer;
  if (!record) return;
  const card = popupElement(CARD_ID, CARD_STYLE);
  const row = record.messageId != null ? (messageCache.get(record.messageId) ?? null) : null;
  const { rank, classic, joined } = cardLines(row);
  const userId = row?.user_id ?? record.userId ?? null;

  card.replaceChildren();
  const headerRow = element('div', {
    display: 'flex',
    justifyContent: 'space-between',
    alignItems: 'center',
    gap: '8px',
    marginBottom: '6px',
  });
  const who = element('div', { minWidth: '0' });
  who.append(nameElement(record.displayName ?? '', { fontSize: '14px', fontWeight: '600' }));
  if (rank) who.append(nameElement(rank, { fontSize: '11px', marginTop: '2px', color: '#d1d5db' }));
  const tag = element(
    'div',
    { letterSpacing: '0.12em', textTransform: 'uppercase', fontSize: '10px', color: '#22c55e', flexShrink: '0' },
    'ORVANE',
  );
  headerRow.append(who, tag);
  card.append(headerRow);
  if (classic) card.append(nameElement(classic, { marginTop: '6px', fontSize: '12px', color: '#e5e7eb' }));
  if (joined) card.append(element('div', { marginTop: '6px', fontSize: '11px', color: '#9ca3af' }, joined));
  if (userId != null && userId !== '') card.append(profileButton(userId));

  placePopup(card, record.anchorX, record.anchorY, CARD_BOX);
}
