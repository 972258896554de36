// The page's one backend client: created once by the session start, never
// replaced, and reached by every other module through backendClient().

import { createBackendClient } from '../lib/backend.js';

let client = null;

export function backendClient() {
  return client;
}

// Creates the client unless it exists; a failure leaves the page without one,
// which every caller answers with its "not ready" text.
export function ensureBackendClient() {
  if (!client) client = createBackendClient();
  return client;
}
