// The chat session: the page's one backend client, the start with a stored
// session, sign-in, account creation and sign-out.

import { backendSettings, createBackendClient, restoreSession, signInPassword, signOut } from '../lib/backend.js';
import {
  appendSystemLine,
  clearMessages,
  currentChannel,
  loadChannel,
  setFollowLatest,
  stopLiveUpdates,
  subscribeChannel,
} from './feed.js';
import { startHeartbeat, stopHeartbeat } from './heartbeat.js';
import { openUrl } from './host.js';
import { showChatView, showLoginView } from './views.js';

const SUBMIT_LABEL = 'Enter Orvane';
const SUBMIT_BUSY_LABEL = 'Signing in…';

let client = null;
let signInRunning = false;

// The page's client; null until startSession has made it, and for good when
// making it failed.
export function backendClient() {
  return client;
}

export async function startSession() {
  try {
    client = createBackendClient();
  } catch (err) {
    console.error('[overlay] backend client could not be created:', err);
    return;
  }
  const { data: session, error } = await restoreSession(client);
  if (error) console.warn('[overlay] stored session could not be restored:', error);
  if (!session?.user?.id) {
    showLoginView();
    return;
  }
  appendSystemLine('Connecting to Orvane chat…');
  showChatView();
  setFollowLatest(true);
  await loadChannel(currentChannel);
  subscribeChannel(currentChannel);
  startHeartbeat(session.user.id);
}

// The login form's elements: { form, email, password, error }.
export function wireSignIn(login) {
  login.form?.addEventListener('submit', (event) => void signIn(event, login));
}

function setLoginError(login, text) {
  if (login.error) login.error.textContent = text;
}

async function signIn(event, login) {
  event.preventDefault();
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
      setLoginError(login, error?.message || 'Sign in failed. Check your details.');
      return;
    }
    appendSystemLine('Signed in. Loading chat…');
    showChatView();
    startHeartbeat(session.user.id);
    setFollowLatest(true);
    await loadChannel(currentChannel);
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

// A sign-out the backend refuses leaves everything running: the stored
// session survives it, so showing the login view would tell a failure as a
// success.
export async function signOutOverlay(event) {
  event.preventDefault();
  if (!client) {
    appendSystemLine('Supabase not ready yet.');
    return;
  }
  try {
    const { error } = await signOut(client);
    if (error) throw error.cause ?? error;
    stopLiveUpdates();
    clearMessages();
    stopHeartbeat();
    setFollowLatest(true);
    appendSystemLine('Signed out from overlay. Log in again to chat.');
    showLoginView();
  } catch (err) {
    console.error('overlay logout error:', err);
    appendSystemLine('Failed to sign out. Try again.');
  }
}
