// The pages are built with the anon key from build-settings.json; the
// stand-in must sign exactly that key with its default secret.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { DEFAULTS } from '../lib/config.js';
import { apiKey, verify } from '../lib/jwt.js';

test('the default anon key is the build setting, shaped like the hosted one', () => {
  const settings = JSON.parse(readFileSync(new URL('../../build-settings.json', import.meta.url), 'utf8'));
  const key = apiKey('anon', DEFAULTS.jwtSecret);
  assert.equal(key, settings.anon_key);
  assert.equal(key.length, 208);
  const claims = verify(key, DEFAULTS.jwtSecret);
  assert.deepEqual(Object.keys(claims), ['iss', 'ref', 'role', 'iat', 'exp']);
  assert.equal(claims.role, 'anon');
  assert.equal(verify(apiKey('service_role', DEFAULTS.jwtSecret), DEFAULTS.jwtSecret).role, 'service_role');
  assert.equal(settings.global_channel_id, DEFAULTS.globalChannelId);
});
