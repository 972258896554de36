// The line builder: the one way a chat line or a system line is made. It
// knows the signed-in player (to mark the lines that name them) and what a
// click on an author name does; it adds nothing to the list itself.

import { selectPlayer } from './state.js';

// What a click on an author name does (main.js passes the player menu):
// called with the point under the name where a pop-up belongs.
let authorClickHandler = null;

// The signed-in player: their id and the pattern that finds every place a
// line names them (null until their display name is known).
let me = { id: null, mentionAll: null };

export function onAuthorClick(handler) {
  authorClickHandler = handler;
}

// Read at each load of the list; without a name no line is marked.
export function setSignedInPlayer(id, displayName) {
  me = { id: id ?? null, mentionAll: mentionPattern(displayName, 'giu') };
}

export function forgetSignedInPlayer() {
  me = { id: null, mentionAll: null };
}

// The kinds of system line, each with a look of its own: what happened
// ('status'), something that went wrong and may need the player ('warning'),
// and what the rules would not let the player do ('refusal').
export const SYSTEM_KINDS = Object.freeze(['status', 'warning', 'refusal']);

// A system line carries a mark and a look of its own, which no player text
// can produce; its text still reads "[system] {text}".
export function systemRow(text, kind = 'status') {
  const row = document.createElement('p');
  const known = SYSTEM_KINDS.includes(kind) ? kind : 'status';
  row.className = `msg-row msg-system msg-system-${known}`;
  row.dataset.kind = known;
  const mark = document.createElement('span');
  mark.className = 'msg-system-mark';
  mark.setAttribute('aria-hidden', 'true');
  const label = document.createElement('span');
  label.className = 'msg-system-label';
  label.textContent = '[system]';
  const body = document.createElement('span');
  body.className = 'msg-system-text';
  body.textContent = text;
  row.append(mark, label, ' ', body);
  return row;
}

// The record each author name stands for, read when it is clicked: one
// handler serves every name, also once its row is filled again.
const lineOfAuthor = new WeakMap();

function authorClicked(event) {
  const line = lineOfAuthor.get(event.currentTarget);
  if (!line) return;
  event.stopPropagation();
  const box = event.currentTarget.getBoundingClientRect();
  const player = {
    userId: line.userId || null,
    displayName: line.author,
    messageId: line.messageId ?? null,
    anchorX: box.left + box.width / 2,
    anchorY: box.bottom,
  };
  selectPlayer(player);
  authorClickHandler?.(player.anchorX, player.anchorY);
}

// When a line was published, as the player's own clock reads it: the time
// alone for today, with the day before it otherwise. The sheet shows it on
// hover, or before every line when the player asks for times.
export function lineTime(date, now = new Date()) {
  const time = date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  if (date.toDateString() === now.toDateString()) return time;
  return `${date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })} ${time}`;
}

// The time goes on the row as data the sheet draws, so it is no part of the
// line's text (what a player copies, what a screen reader reads as the
// message); the full date and time are the row's tooltip. A refilled row
// loses its last line's time first.
function stampTime(row, createdAt) {
  delete row.dataset.time;
  row.removeAttribute('title');
  if (createdAt == null || createdAt === '') return;
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return;
  row.dataset.time = lineTime(date);
  row.title = date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// The message text, with each place that names the signed-in player marked.
// A text that names nobody (nearly every line) goes into the row's own text
// node, so refilling a row makes no new nodes.
function textWithMentions(span, contentNode, content, pattern) {
  const matches = pattern ? [...content.matchAll(pattern)] : [];
  if (matches.length === 0) {
    contentNode.data = content;
    if (span.childNodes.length !== 1 || span.firstChild !== contentNode) span.replaceChildren(contentNode);
    return false;
  }
  span.replaceChildren();
  let last = 0;
  for (const match of matches) {
    if (match.index > last) span.append(content.slice(last, match.index));
    const mark = document.createElement('mark');
    mark.className = 'msg-mention-name';
    mark.textContent = match[0];
    span.append(mark);
    last = match.index + match[0].length;
  }
  if (last < content.length) span.append(content.slice(last));
  return true;
}

const isOwn = (line) => me.id != null && line.userId != null && String(line.userId) === String(me.id);

// Chat rows that left the list, to be filled with new lines. WebKit's
// collector does not see what a removed row holds (its elements, their
// styles and listeners): rows thrown away by the thousand pile up there
// until a full collection, which a small page seldom gets, so an evening of
// lines grew the web process without end. Refilled rows make no garbage.
const spareRows = [];
const MAX_SPARE_ROWS = 200;
// The parts of each chat row built here: { author, authorName, text, content }.
const chatParts = new WeakMap();

// A row that has left the list (and that nothing else holds) may be refilled.
export function recycleRow(row) {
  if (spareRows.length < MAX_SPARE_ROWS && chatParts.has(row) && !row.isConnected) spareRows.push(row);
}

function newChatRow() {
  const row = document.createElement('p');
  row.dir = 'auto';
  const author = document.createElement('span');
  author.className = 'msg-author';
  author.dir = 'auto';
  const authorName = document.createTextNode('');
  author.append(authorName);
  author.addEventListener('click', authorClicked);
  const text = document.createElement('span');
  text.className = 'msg-text';
  text.dir = 'auto';
  const content = document.createTextNode('');
  text.append(content);
  chatParts.set(row, { author, authorName, text, content });
  return row;
}

// line: { author, content, color, userId, messageId, createdAt }; an empty
// author gets no author element. Name and text are each isolated in their own
// direction, so that neither can turn the other around. Every attribute a
// line may set is set or cleared, so a refilled row shows nothing of its last
// line.
export function chatRow(line) {
  const row = spareRows.pop() ?? newChatRow();
  const { author, authorName, text, content } = chatParts.get(row);
  row.className = 'msg-row msg-chat';
  row.removeAttribute('style');
  stampTime(row, line.createdAt);
  if (line.author !== '') {
    authorName.data = `${line.author} `;
    author.style.color = typeof line.color === 'string' && line.color !== '' ? line.color : '';
    author.style.cursor = 'pointer';
    if (line.userId != null && line.userId !== '') author.dataset.userId = String(line.userId);
    else delete author.dataset.userId;
    if (line.messageId != null && line.messageId !== '') author.dataset.messageId = String(line.messageId);
    else delete author.dataset.messageId;
    lineOfAuthor.set(author, line);
    if (author.parentNode !== row) row.prepend(author);
  } else {
    lineOfAuthor.delete(author);
    author.remove();
  }
  if (text.parentNode !== row) row.append(text);
  const value = typeof line.content === 'string' ? line.content : String(line.content ?? '');
  const own = isOwn(line);
  // The player's own lines are set apart, and never count as naming them.
  const mentioned = textWithMentions(text, content, value, own ? null : me.mentionAll);
  if (own) row.classList.add('msg-own');
  if (mentioned) row.classList.add('msg-mention');
  return row;
}

// The player's own line that a moderator took back stays in their list,
// struck through and saying so, so that they know what happened to it
// (everyone else's list loses it).
export function markRemoved(row) {
  if (row.classList.contains('msg-removed')) return;
  row.classList.add('msg-removed');
  const note = document.createElement('span');
  note.className = 'msg-removed-note';
  note.textContent = ' (removed by a moderator)';
  row.append(note);
}

export const isOwnRow = (row) => row.classList.contains('msg-own');

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A name counts only as a whole word: neither letter, digit nor underscore
// on either side (in any script), so "Ayla" is not found in "Aylana".
export function mentionPattern(name, flags = 'iu') {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (trimmed === '') return null;
  return new RegExp(`(?<![\\p{L}\\p{N}_])@?${escapeRegExp(trimmed)}(?![\\p{L}\\p{N}_])`, flags);
}

// The first colour candidate that is present; an empty text counts as present
// (and leaves the sheet's colour).
export function pickAuthorColor(row) {
  for (const key of ['class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color']) {
    if (row?.[key] != null) return row[key];
  }
  return null;
}
