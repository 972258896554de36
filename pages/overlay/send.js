// Sending: the composer's text becomes a pending entry, which the companion
// website then moderates. The page shows no copy of its own message: an
// approved one arrives through the live feed like everybody else's.
//
// Nothing typed is lost: the composer keeps the text, shown as sending and
// not editable, until the pending entry is stored; only then does it empty.
// Any failure gives the text back to the player with a line saying what
// happened, and only the player's next Enter sends it again.

import { ErrorKind, moderate, restoreSession, sessionState, submitPending } from '../lib/backend.js';
import { appendSystemLine, scrollToLatest, setFollowLatest } from './message-list.js';
import { sessionEnded, sessionScope } from './session.js';
import { backendClient } from './state.js';

// The database's limit, which counts characters as code points.
export const MAX_MESSAGE_CHARACTERS = 2000;

const BLOCKED_CODE = '42501';
// A check constraint refused the row; the length limit is one.
const CHECK_VIOLATION_CODE = '23514';
const LENGTH_CONSTRAINT = 'content_at_most_2000_characters';
const VALUE_TOO_LONG_CODE = '22001';

const TEXTS = {
  notReady: 'Supabase client not ready yet.',
  signedOut: 'You must be signed in to chat from the overlay.',
  unreachable: "Can't reach Orvane right now. Your message is still in the box.",
  tooLong: 'Messages can be up to 2,000 characters.',
  blocked: 'You are currently blocked from chatting.',
  notTaken: "Orvane didn't take that message. It is still in the box.",
  unexpected: 'Unexpected error while sending message.',
  moderationFailed: 'Message sent, but moderation check failed.',
  moderationBlocked: 'Message blocked by moderation.',
};

// The send between its session check and its insert, if any: a second
// Enter meanwhile sends nothing.
let sendInFlight = null;
// The send whose text the composer holds, dimmed, until it is stored.
let composerHolder = null;
// The composer's elements: { form, input, count, isComposing }.
let composer = null;

export function isSendInFlight() {
  return sendInFlight !== null;
}

export function countCharacters(text) {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

const formatCount = (n) => n.toLocaleString('en-US');

// The count shows only once the text is past the limit, as the reason the
// next Enter will not send.
function updateCount() {
  if (!composer?.count) return;
  const used = countCharacters((composer.input.value ?? '').trim());
  const over = used > MAX_MESSAGE_CHARACTERS;
  composer.count.hidden = !over;
  composer.count.textContent = over ? `${formatCount(used)} / ${formatCount(MAX_MESSAGE_CHARACTERS)}` : '';
  composer.form.classList.toggle('is-over-limit', over);
}

// While the text is being stored the composer shows it dimmed and takes no
// edits, so what is stored is exactly what the player sees.
function holdComposer(held) {
  if (!composer) return;
  composer.input.readOnly = held;
  composer.form.classList.toggle('is-sending', held);
  composer.form.setAttribute('aria-busy', held ? 'true' : 'false');
}

// `isComposing()` tells whether the Enter being handled belongs to an input
// method composition (keyboard.js), which never sends. `onSent()` runs once
// a text has been stored and the composer emptied.
export function attachComposer({ form, input, count = null, isComposing = () => false, onSent = null }) {
  composer = { form, input, count, isComposing, onSent };
  form.addEventListener('submit', handleComposerSubmit);
  input.addEventListener('input', updateCount);
  updateCount();
}

// Enter in the composer.
export function handleComposerSubmit(event) {
  event.preventDefault();
  if (!composer || composer.isComposing() || sendInFlight) return;
  const { input } = composer;
  const text = (input.value ?? '').trim();
  if (!text) return;
  if (countCharacters(text) > MAX_MESSAGE_CHARACTERS) {
    updateCount();
    appendSystemLine(TEXTS.tooLong);
    return;
  }
  setFollowLatest(true);
  scrollToLatest();
  holdComposer(true);
  const holder = {};
  composerHolder = holder;
  void sendMessage(text).then(({ stored }) => {
    // A sign-out meanwhile gave the composer to the next player.
    if (composerHolder !== holder) return;
    composerHolder = null;
    holdComposer(false);
    if (stored) input.value = '';
    updateCount();
    if (stored) composer.onSent?.();
  });
}

// The line for a pending insert that did not store the text.
function insertFailure(error) {
  if (error?.kind === ErrorKind.NETWORK) return TEXTS.unreachable;
  if (error?.code === BLOCKED_CODE) return TEXTS.blocked;
  const tooLong =
    error?.code === VALUE_TOO_LONG_CODE ||
    (error?.code === CHECK_VIOLATION_CODE && String(error.message ?? '').includes(LENGTH_CONSTRAINT));
  if (tooLong) return TEXTS.tooLong;
  if (error?.kind === ErrorKind.REFUSED) return TEXTS.notTaken;
  return TEXTS.unexpected;
}

// "Message blocked by moderation." and, when the website gave one, its reason
// on the same line (white space folded, so it stays one line).
function blockedLine(reason) {
  const said = typeof reason === 'string' ? reason.replace(/\s+/g, ' ').trim() : '';
  return said ? `${TEXTS.moderationBlocked} ${said}` : TEXTS.moderationBlocked;
}

async function reportModeration(pendingId, stillCurrent) {
  const { data, error } = await moderate(pendingId);
  const report = (text) => {
    if (stillCurrent()) appendSystemLine(text);
  };
  if (error?.code === 'network') {
    console.error('Failed to call moderation endpoint from overlay:', error.cause ?? error);
    report(TEXTS.moderationFailed);
    return;
  }
  if (error?.code === 'http') {
    console.error('Moderation endpoint returned non-OK from overlay:', data?.status, data?.statusText);
    report(TEXTS.moderationFailed);
    return;
  }
  if (error) {
    console.error('Failed to parse moderation JSON in overlay:', error.cause ?? error);
    report(TEXTS.moderationFailed);
    return;
  }
  const body = data?.body && typeof data.body === 'object' ? data.body : {};
  if (body.status === 'approved') return;
  report(body.status === 'rejected' ? blockedLine(body.reason) : TEXTS.moderationFailed);
}

const NOT_STORED = Object.freeze({ stored: false });
const STORED = Object.freeze({ stored: true });

// Stores the text as a pending entry and starts its moderation. Resolves to
// { stored }: whether the text is now the backend's, so the composer may let
// it go. A session that ends meanwhile (sign-out, or a new sign-in) stops the
// send before the insert; an insert already made is moderated all the same,
// but says nothing into the next session's list.
export async function sendMessage(rawText) {
  const client = backendClient();
  if (!client) {
    appendSystemLine(TEXTS.notReady);
    return NOT_STORED;
  }
  const text = String(rawText ?? '').trim();
  if (!text || sendInFlight) return NOT_STORED;
  const flight = {};
  sendInFlight = flight;
  const owner = sessionScope();
  const endedAtStart = owner.ended;
  const stillCurrent = () => sessionScope() === owner && owner.ended === endedAtStart;
  try {
    const answer = await restoreSession(client);
    if (answer.error?.thrown) throw answer.error.cause ?? answer.error;
    if (!stillCurrent()) return NOT_STORED;
    const state = sessionState(answer);
    if (state === 'signed-out') {
      sessionEnded();
      appendSystemLine(TEXTS.signedOut);
      return NOT_STORED;
    }
    if (state !== 'signed-in') {
      console.warn('overlay send error:', answer.error.cause ?? answer.error);
      appendSystemLine(state === ErrorKind.NETWORK ? TEXTS.unreachable : TEXTS.unexpected);
      return NOT_STORED;
    }
    const { data, error } = await submitPending(client, text, answer.data.user.id);
    if (error?.thrown) throw error.cause ?? error;
    if (error || data?.id == null) {
      console.warn('overlay send error:', error?.cause ?? error ?? 'no row returned');
      if (stillCurrent()) appendSystemLine(insertFailure(error));
      return NOT_STORED;
    }
    void reportModeration(data.id, stillCurrent).catch((err) => {
      console.error('Failed to call moderation endpoint from overlay:', err);
      if (stillCurrent()) appendSystemLine(TEXTS.moderationFailed);
    });
    return STORED;
  } catch (err) {
    console.error('Unexpected overlay send error:', err);
    if (stillCurrent()) appendSystemLine(TEXTS.unexpected);
    return NOT_STORED;
  } finally {
    if (sendInFlight === flight) sendInFlight = null;
  }
}

// The player signed out: the composer's text was theirs. It empties and
// takes edits at once, and a send of theirs still under way neither holds up
// the next player's Enter nor touches the composer when it ends (its lines
// already stay out of the next session).
export function clearComposer() {
  sendInFlight = null;
  composerHolder = null;
  if (!composer) return;
  holdComposer(false);
  composer.input.value = '';
  updateCount();
}
