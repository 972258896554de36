// Sending: the composer's text becomes a pending entry, which the companion
// website then moderates. The page shows no copy of its own message: an
// approved one arrives through the live feed like everybody else's.

import { moderate, restoreSession, submitPending } from '../lib/backend.js';
import { appendSystemLine, scrollToLatest, setFollowLatest } from './feed.js';
import { backendClient } from './session.js';
import { showLoginView } from './views.js';

const BLOCKED_CODE = '42501';
const MODERATION_FAILED = 'Message sent, but moderation check failed.';

let sendInFlight = false;

export function isSendInFlight() {
  return sendInFlight;
}

// Enter in the composer. While an earlier message is still being stored the
// text stays in the field, so the next Enter sends it; nothing is lost.
export function handleComposerSubmit(event, input) {
  event.preventDefault();
  const text = (input?.value ?? '').trim();
  if (!text) return;
  if (sendInFlight) return;
  setFollowLatest(true);
  scrollToLatest();
  input.value = '';
  void sendMessage(text);
}

async function reportModeration(pendingId) {
  const { data, error } = await moderate(pendingId);
  if (error?.code === 'network') {
    console.error('Failed to call moderation endpoint from overlay:', error.cause ?? error);
    appendSystemLine(MODERATION_FAILED);
    return;
  }
  if (error?.code === 'http') {
    console.error('Moderation endpoint returned non-OK from overlay:', data?.status, data?.statusText);
    appendSystemLine(MODERATION_FAILED);
    return;
  }
  if (error) {
    console.error('Failed to parse moderation JSON in overlay:', error.cause ?? error);
    appendSystemLine(MODERATION_FAILED);
    return;
  }
  const status = data?.body && typeof data.body === 'object' ? data.body.status : undefined;
  if (status === 'approved') return;
  appendSystemLine(status === 'rejected' ? 'Message blocked by moderation.' : MODERATION_FAILED);
}

export async function sendMessage(rawText) {
  const client = backendClient();
  if (!client) {
    appendSystemLine('Supabase client not ready yet.');
    return;
  }
  const text = String(rawText ?? '').trim();
  if (!text || sendInFlight) return;
  sendInFlight = true;
  try {
    const session = await restoreSession(client);
    if (session.error?.thrown) throw session.error.cause ?? session.error;
    const userId = session.data?.user?.id;
    if (!userId) {
      appendSystemLine('You must be signed in to chat from the overlay.');
      showLoginView();
      return;
    }
    const { data, error } = await submitPending(client, text, userId);
    if (error?.thrown) throw error.cause ?? error;
    if (error || data?.id == null) {
      console.warn('overlay send error:', error);
      appendSystemLine(
        error?.code === BLOCKED_CODE ? 'You are currently blocked from chatting.' : `Send failed: ${error?.message || 'Unknown error'}`,
      );
      return;
    }
    void reportModeration(data.id).catch((err) => {
      console.error('Failed to call moderation endpoint from overlay:', err);
      appendSystemLine(MODERATION_FAILED);
    });
  } catch (err) {
    console.error('Unexpected overlay send error:', err);
    appendSystemLine('Unexpected error while sending message.');
  } finally {
    sendInFlight = false;
  }
}
