// The chat session: making the page's one backend client, the start with a
// stored session, sign-in, account creation and sign-out.
//
// One session at a time: each signed-in session owns a scope, and signing out
// (or in anew) ends it. Work a session started checks its scope after every
// wait and stops once it has ended, so nothing of an earlier session (a load
// still under way, the subscription or heartbeat it would start next, a retry)
// carries on into the login view or the next session.

import {
  ErrorKind,
  backendSettings,
  createBackendClient,
  restoreSession,
  sessionState,
  signInPassword,
  signOut,
} from '../lib/backend.js';
import { clearMessages, loadChannel, stopLiveUpdates, subscribeChannel } from './feed.js';
import { startHeartbeat, stopHeartbeat } from './heartbeat.js';
import { appendSystemLine, setFollowLatest } from './message-list.js';
import { openUrl } from './host.js';
import { backendClient, currentChannel, setBackendClient } from './state.js';
import { showChatView, showLoginView } from './views.js';

const SUBMIT_LABEL = 'Enter Orvane';
const SUBMIT_BUSY_LABEL = 'Signing in…';
const UNREACHABLE_AT_START = "Can't reach Orvane right now. Trying again…";
const UNREACHABLE_AT_SIGN_IN = "Can't reach Orvane right now. Try again in a moment.";
// Pauses between attempts to read a stored session the backend could not
// confirm; the last one repeats until it answers.
const RESTORE_RETRY_DELAYS_MS = [2000, 5000, 10000, 20000, 30000];

let signInRunning = false;
let loginFields = null;

function newScope() {
  const controller = new AbortController();
  return { ended: false, signal: controller.signal, end: () => controller.abort() };
}

// The scope of the session shown now; an ended one between sign-out and the
// next sign-in.
let scope = newScope();
scope.ended = true;

// The current session's scope: { ended, signal }. Work that must not outlive
// the session keeps it and checks `ended` after each wait (or passes `signal`
// on); a new session gets a new scope.
export function sessionScope() {
  return scope;
}

function beginScope() {
  endScope();
  scope = newScope();
  return scope;
}

function endScope() {
  scope.ended = true;
  scope.end();
}

// Ends everything the signed-in session runs: live updates, heartbeat, and
// the lines of the list (answers still under way for them are dropped).
function endSession() {
  endScope();
  stopLiveUpdates();
  stopHeartbeat();
  clearMessages();
  setFollowLatest(true);
  forgetPassword();
}

function forgetPassword() {
  if (loginFields?.password) loginFields.password.value = '';
}

// Calls `run` after the pause for this attempt, unless the scope ends first.
function retryLater(owner, attempt, run) {
  const delay = RESTORE_RETRY_DELAYS_MS[Math.min(attempt, RESTORE_RETRY_DELAYS_MS.length - 1)];
  const timer = setTimeout(() => {
    if (!owner.ended) void run();
  }, delay);
  owner.signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
}

// The backend answered that there is no session here: whatever was running
// for the old one ends and the login view asks for a new sign-in.
export function sessionEnded() {
  endSession();
  showLoginView();
}

export async function startSession() {
  try {
    setBackendClient(createBackendClient());
  } catch (err) {
    console.error('[overlay] backend client could not be created:', err);
    return;
  }
  await enterStoredSession(beginScope(), 0);
}

// A stored session that needs a token refresh while the backend cannot be
// reached is neither kept out nor let in: the chat view says so and the
// session is read again until the backend answers.
async function enterStoredSession(owner, attempt) {
  const answer = await restoreSession(backendClient());
  if (owner.ended) return;
  const state = sessionState(answer);
  if (state === 'signed-out') {
    if (answer.error) console.warn('[overlay] stored session could not be restored:', answer.error.cause ?? answer.error);
    endScope();
    showLoginView();
    return;
  }
  if (state !== 'signed-in') {
    console.warn('[overlay] stored session could not be checked, trying again:', answer.error.cause ?? answer.error);
    if (attempt === 0) {
      appendSystemLine(UNREACHABLE_AT_START, 'warning');
      showChatView();
    }
    retryLater(owner, attempt, () => enterStoredSession(owner, attempt + 1));
    return;
  }
  if (attempt === 0) appendSystemLine('Connecting to Orvane chat…');
  showChatView();
  setFollowLatest(true);
  await loadChannel(currentChannel);
  if (owner.ended) return;
  subscribeChannel(currentChannel);
  startHeartbeat(answer.data.user.id, owner);
}

// The login form's elements: { form, email, password, error }.
export function wireSignIn(login) {
  loginFields = login;
  login.form?.addEventListener('submit', (event) => void signIn(event, login));
}

function setLoginError(login, text) {
  if (login.error) login.error.textContent = text;
}

// The line under the login form for a sign-in that did not succeed: the
// backend's own words when it refused, ours when it could not be asked.
function signInFailure(error) {
  if (!error) return 'Sign in failed. Check your details.';
  if (error.kind === ErrorKind.NETWORK) return UNREACHABLE_AT_SIGN_IN;
  if (error.kind === ErrorKind.REFUSED) return error.message || 'Sign in failed. Check your details.';
  return 'Unexpected error while signing in. Try again.';
}

async function signIn(event, login) {
  event.preventDefault();
  const client = backendClient();
  if (!client) {
    setLoginError(login, 'Supabase not ready yet. Try again.');
    return;
  }
  // The disabled button already stops a second submission; this also covers
  // a form without one.
  if (signInRunning) return;
  const email = (login.email?.value ?? '').trim();
  const password = login.password?.value ?? '';
  if (!email || !password) {
    setLoginError(login, 'Enter email and password.');
    return;
  }
  const button = login.form.querySelector('button[type="submit"], input[type="submit"]');
  signInRunning = true;
  if (button) {
    button.disabled = true;
    button.textContent = SUBMIT_BUSY_LABEL;
  }
  setLoginError(login, '');
  try {
    const { data: session, error } = await signInPassword(client, email, password);
    if (error?.thrown) throw error.cause ?? error;
    if (error || !session?.user?.id) {
      if (error && error.kind !== ErrorKind.REFUSED) console.warn('overlay login error:', error.cause ?? error);
      setLoginError(login, signInFailure(error));
      return;
    }
    // Whoever sits at the PC next must type it again.
    forgetPassword();
    const owner = beginScope();
    appendSystemLine('Signed in. Loading chat…');
    showChatView();
    startHeartbeat(session.user.id, owner);
    setFollowLatest(true);
    await loadChannel(currentChannel);
    if (owner.ended) return;
    subscribeChannel(currentChannel);
  } catch (err) {
    console.error('overlay login error:', err);
    setLoginError(login, 'Unexpected error while signing in. Try again.');
  } finally {
    signInRunning = false;
    if (button) {
      button.disabled = false;
      button.textContent = SUBMIT_LABEL;
    }
  }
}

export async function openAccountPage(event) {
  event.preventDefault();
  try {
    await openUrl(`${backendSettings.websiteUrl}/auth`);
  } catch (err) {
    console.error('[overlay] Failed to open auth page:', err);
  }
}

// A sign-out the backend refuses (or cannot be asked) leaves everything
// running: the stored session survives it, so showing the login view would
// tell a failure as a success. Resolves to whether the player is signed out.
export async function signOutOverlay(event) {
  event.preventDefault();
  const client = backendClient();
  if (!client) {
    appendSystemLine('Supabase not ready yet.', 'warning');
    return false;
  }
  try {
    const { error } = await signOut(client);
    if (error) throw error.cause ?? error;
    endSession();
    appendSystemLine('Signed out from overlay. Log in again to chat.');
    showLoginView();
    return true;
  } catch (err) {
    console.error('overlay logout error:', err);
    appendSystemLine('Failed to sign out. Try again.', 'warning');
    return false;
  }
}
