// Sending: the composer's text becomes a pending entry, which the companion
// website then moderates (asked with the player's access token: it moderates
// a player's own lines only). The page shows no copy of its own message: an
// approved one arrives through the live feed like everybody else's.
//
// Nothing typed is lost: the composer keeps the text, shown as sending and
// not editable, until the pending entry is stored and the website has taken
// it for moderation; only then does it empty. A website that asks to wait
// (429) is asked again after the wait it names, the line kept pending and the
// text in the composer meanwhile, and the player told how long. Any failure,
// and a refusal of the rules, leaves the text with the player, editable, with
// a line saying what happened; only the player's next Enter sends it again.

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
  moderationWait: (seconds) => `Orvane is busy with messages. Yours goes out in ${seconds} s.`,
  moderationBusy: "Orvane is too busy to take that message now. It is still in the box; press Enter to send it again.",
  stillInBox: 'Your message is still in the box.',
};

// A 429 from the website is asked again this many times, after the wait its
// Retry-After names (within these bounds, or the default without one).
const MODERATION_RETRIES = 3;
const SHORTEST_WAIT_S = 1;
const LONGEST_WAIT_S = 60;
const DEFAULT_WAIT_S = 5;
const TOO_MANY_REQUESTS = 429;

// The send under way (from its session check until the website has answered
// for its line), if any: a second Enter meanwhile sends nothing.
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
    appendSystemLine(TEXTS.tooLong, 'refusal');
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

// The line for a pending insert that did not store the text, and its kind:
// a refusal when the backend would not take it, a warning when it could not
// be asked or answered unexpectedly.
function insertFailure(error) {
  if (error?.kind === ErrorKind.NETWORK) return [TEXTS.unreachable, 'warning'];
  if (error?.code === BLOCKED_CODE) return [TEXTS.blocked, 'refusal'];
  // The database's bounds on a player's lines say why in their message.
  if (Number(error?.status) === TOO_MANY_REQUESTS && error?.message) return [`${error.message} ${TEXTS.stillInBox}`, 'refusal'];
  const tooLong =
    error?.code === VALUE_TOO_LONG_CODE ||
    (error?.code === CHECK_VIOLATION_CODE && String(error.message ?? '').includes(LENGTH_CONSTRAINT));
  if (tooLong) return [TEXTS.tooLong, 'refusal'];
  if (error?.kind === ErrorKind.REFUSED) return [TEXTS.notTaken, 'refusal'];
  return [TEXTS.unexpected, 'warning'];
}

// Whole seconds the website said to wait before the rules take another
// message (the flood rule), or null.
function waitSeconds(value) {
  const seconds = Number(value);
  return Number.isFinite(seconds) && seconds > 0 ? Math.ceil(seconds) : null;
}

// "Message blocked by moderation." and, when the website gave one, its reason
// on the same line (white space folded, so it stays one line); then how long
// to wait when the rules said so.
function blockedLine(reason, retryAfter) {
  const said = typeof reason === 'string' ? reason.replace(/\s+/g, ' ').trim() : '';
  let line = said ? `${TEXTS.moderationBlocked} ${said}` : TEXTS.moderationBlocked;
  const wait = waitSeconds(retryAfter);
  if (wait !== null) line += ` You can send again in ${wait.toLocaleString('en-US')} s.`;
  return line;
}

// Asks the website to moderate the line, as its author, and again after the
// wait each 429 names. Resolves to the website's first other answer ({ data,
// error } of `moderate`), to { busy } when it still asked to wait after the
// last try, or to { ended } when the session ended meanwhile.
async function moderateAsAuthor(client, pendingId, stillCurrent) {
  for (let attempt = 0; ; attempt += 1) {
    // The session anew each time: a long wait may have renewed the token.
    const session = await restoreSession(client);
    if (!stillCurrent()) return { ended: true };
    if (sessionState(session) !== 'signed-in') return { data: null, error: { code: 'network', cause: session.error ?? 'no session' } };
    const answer = await moderate(pendingId, session.data.access_token);
    if (answer.data?.status !== TOO_MANY_REQUESTS) return answer;
    if (attempt === MODERATION_RETRIES) return { busy: true };
    const wait = Math.min(LONGEST_WAIT_S, Math.max(SHORTEST_WAIT_S, answer.data.retryAfter ?? DEFAULT_WAIT_S));
    console.warn('Moderation endpoint asked the overlay to wait (s):', wait);
    appendSystemLine(TEXTS.moderationWait(wait), 'status');
    await new Promise((resolve) => setTimeout(resolve, wait * 1000));
    if (!stillCurrent()) return { ended: true };
  }
}

// Says what the website answered for a stored line. Resolves to whether the
// rules refused it (its text then stays with the player).
function reportModeration({ data, error }, stillCurrent) {
  const report = (text, kind = 'warning') => {
    if (stillCurrent()) appendSystemLine(text, kind);
  };
  if (error?.code === 'network') {
    console.error('Failed to call moderation endpoint from overlay:', error.cause ?? error);
    report(TEXTS.moderationFailed);
    return false;
  }
  if (error?.code === 'http') {
    console.error('Moderation endpoint returned non-OK from overlay:', data?.status, data?.statusText);
    report(TEXTS.moderationFailed);
    return false;
  }
  if (error) {
    console.error('Failed to parse moderation JSON in overlay:', error.cause ?? error);
    report(TEXTS.moderationFailed);
    return false;
  }
  const body = data?.body && typeof data.body === 'object' ? data.body : {};
  if (body.status === 'approved') return false;
  if (body.status !== 'rejected') {
    report(TEXTS.moderationFailed);
    return false;
  }
  report(blockedLine(body.reason, body.retryAfter), 'refusal');
  return true;
}

const NOT_STORED = Object.freeze({ stored: false });
const STORED = Object.freeze({ stored: true });

// Stores the text as a pending entry and has it moderated. Resolves to
// { stored }: whether the text is now the backend's, so the composer may let
// it go; that is once the website has answered for it (a refusal of the
// rules, or a website that asks to wait past the last try, leaves the text
// with the player). A session that
// ends meanwhile (sign-out, or a new sign-in) stops the send before the
// insert, or the asking again after a wait, and says nothing into the next
// session's list.
export async function sendMessage(rawText) {
  const client = backendClient();
  if (!client) {
    appendSystemLine(TEXTS.notReady, 'warning');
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
      appendSystemLine(TEXTS.signedOut, 'warning');
      return NOT_STORED;
    }
    if (state !== 'signed-in') {
      console.warn('overlay send error:', answer.error.cause ?? answer.error);
      appendSystemLine(state === ErrorKind.NETWORK ? TEXTS.unreachable : TEXTS.unexpected, 'warning');
      return NOT_STORED;
    }
    const { data, error } = await submitPending(client, text, answer.data.user.id);
    if (error?.thrown) throw error.cause ?? error;
    if (error || data?.id == null) {
      console.warn('overlay send error:', error?.cause ?? error ?? 'no row returned');
      if (stillCurrent()) appendSystemLine(...insertFailure(error));
      return NOT_STORED;
    }
    const verdict = await moderateAsAuthor(client, data.id, stillCurrent);
    // The line stays pending, unmoderated; the text stays with the player.
    if (verdict.ended) return NOT_STORED;
    if (verdict.busy) {
      console.error('Moderation endpoint still asked the overlay to wait after', MODERATION_RETRIES, 'tries');
      if (stillCurrent()) appendSystemLine(TEXTS.moderationBusy, 'warning');
      return NOT_STORED;
    }
    return reportModeration(verdict, stillCurrent) ? NOT_STORED : STORED;
  } catch (err) {
    console.error('Unexpected overlay send error:', err);
    if (stillCurrent()) appendSystemLine(TEXTS.unexpected, 'warning');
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
