// The profile page: one player's public profile, read once from the backend
// with the session the overlay page stored (same settings, same storage), in
// three tabs, and a way back to the chat.

import { createBackendClient, profileById } from '../lib/backend.js';
import { classicLines, firstNonEmpty, firstPresent, formatJoined, isNumber, nonEmpty, rankLine } from '../lib/player-lines.js';

const NOT_FOUND = 'Profile not found';
const NO_RANK = 'No Orvane rank yet.';
const NO_CLASSIC = 'No Classic main set.';
const DEFAULT_STATUS = 'Friends and whispers are coming in Orvane v0.2.';
const DEFAULT_ABOUT = "This Orvane player hasn't written an about section yet.";
const PANELS = { overview: 'tab-overview', recent: 'tab-recent', about: 'tab-about' };

const byId = (id) => document.getElementById(id);

function setText(id, text) {
  const element = byId(id);
  if (element) element.textContent = text;
}

function buildRankLines(row) {
  const xp = firstPresent(row, ['xp_total', 'xp_points', 'display_xp', 'xp']);
  return {
    levelLine: rankLine({
      level: firstPresent(row, ['xp_level', 'display_level', 'level']),
      title: firstPresent(row, ['xp_title', 'display_title', 'highest_title', 'title']),
      xp,
    }),
    xpLine: isNumber(xp) ? `${xp} XP earned in Orvane` : '',
  };
}

// The Classic main and its realm, as the overlay's card words them too.
const buildClassicLines = classicLines;

function showNotFound({ clearHero }) {
  setText('profile-name', NOT_FOUND);
  if (!clearHero) return;
  for (const id of ['profile-rankline', 'profile-classic-line', 'profile-joined']) setText(id, '');
}

async function loadProfile(backend) {
  const userId = new URLSearchParams(window.location.search).get('userId');
  if (!userId) {
    showNotFound({ clearHero: true });
    return;
  }
  const { data: row, error } = await profileById(backend, userId);
  if (error || !row) {
    console.error('Error loading profile', error ?? '');
    showNotFound({ clearHero: false });
    return;
  }

  setText('profile-name', nonEmpty(row.display_name) ?? 'Orvane player');

  const { levelLine, xpLine } = buildRankLines(row);
  setText('profile-rankline', levelLine);
  if (levelLine) byId('profile-rankline')?.classList.remove('op-muted');

  const { mainLine, realmLine } = buildClassicLines(row);
  setText('profile-classic-line', mainLine);

  const joined = firstNonEmpty(row, ['created_at', 'joined_at']);
  setText('profile-joined', joined ? `Joined Orvane: ${formatJoined(joined)}` : '');

  setText('overview-rankline', levelLine || NO_RANK);
  setText('overview-xp', xpLine);
  setText('overview-classic-main', mainLine || NO_CLASSIC);
  setText('overview-classic-realm', realmLine);
  setText('overview-status', String(firstNonEmpty(row, ['status_text', 'status']) ?? DEFAULT_STATUS));
  setText('profile-about', String(firstNonEmpty(row, ['bio', 'about']) ?? DEFAULT_ABOUT));
}

function wireTabs() {
  const tabs = [...document.querySelectorAll('.op-tab')];
  for (const tab of tabs) {
    const key = tab.dataset.tab;
    if (!key || tab.classList.contains('op-tab--disabled')) continue;
    tab.addEventListener('click', () => {
      for (const other of tabs) other.classList.remove('op-tab--active');
      tab.classList.add('op-tab--active');
      for (const [panelKey, id] of Object.entries(PANELS)) {
        byId(id)?.classList.toggle('op-tab-panel--active', panelKey === key);
      }
    });
  }
}

// Shown over the chat in the overlay page's frame, the way back is the
// overlay page's to take (it closes the frame, and the chat is as it was
// left); opened on its own, the page goes to the chat itself.
const BACK_MESSAGE = 'orvane:profile-back';
const framed = window.parent !== window;

function back() {
  if (framed) window.parent.postMessage({ type: BACK_MESSAGE }, window.location.origin);
  else window.location.href = 'index.html';
}

function wireBackButton() {
  byId('back-btn')?.addEventListener('click', back);
  if (framed) {
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') back();
    });
  }
}

// One client for the page's life, made as the script loads.
let client = null;
try {
  client = createBackendClient();
} catch (err) {
  console.error('Profile load failed', err);
}

function start() {
  wireBackButton();
  wireTabs();
  loadProfile(client).catch((err) => {
    console.error('Profile load failed', err);
  });
}

document.addEventListener('DOMContentLoaded', start);
