import { resolveQuota } from './realtime-quota.js';

// Settings of the stand-in, merged over documented defaults. Every setting can
// also come from the environment (names in ENV_NAMES), so the shell helpers and
// the tests can reconfigure it without code.

export const DEFAULTS = Object.freeze({
  host: '127.0.0.1',
  gatewayPort: 54321,
  websitePort: 54330,
  pgPort: 54322,
  // The local secret of the hosted service's own CLI: public knowledge, good
  // only for a stand-in that listens on the loopback address.
  jwtSecret: 'super-secret-jwt-token-with-at-least-32-characters-long',
  tokenLifetime: 3600,
  pgPassword: 'orvane-devstack',
  // The operating-system user that owns and runs the cluster when we are root.
  pgOsUser: 'nobody',
  demoPassword: 'orvane-demo-pass',
  // As a hosted project with "Confirm email" on: a sign-up signs in only
  // after the mailed link was followed. Off only to stand in for a project
  // set up wrong.
  confirmEmail: true,
  chatterIntervalMs: 6000,
  maxBodyBytes: 1024 * 1024,
  globalChannelId: '98d09700-c18f-4c12-9820-7858ef5ebae0',
  // The hosted realtime server answers a join at once and sets up the
  // database subscription afterwards, retrying after a random 1-3 s when its
  // connection is not ready. Changes before then are not sent. [min, max] ms.
  subscribeDelayMs: [1000, 3000],
  // The realtime server closes a socket that sent nothing for this long.
  realtimeIdleMs: 60000,
  // The hosted plan whose realtime quotas apply (free, pro, team; a new
  // project is on free), and single quotas set apart from it:
  // { connections, joinsPerSecond, messagesPerSecond, channelsPerConnection }.
  realtimePlan: 'free',
  realtimeQuota: Object.freeze({}),
});

/** "MS" or "MIN-MAX" (milliseconds) as [min, max]. */
export function parseDelay(text) {
  const m = /^\s*(\d{1,6})\s*(?:-\s*(\d{1,6})\s*)?$/.exec(String(text));
  if (!m) throw new TypeError(`a delay must be MS or MIN-MAX in milliseconds, got "${text}"`);
  const min = Number(m[1]);
  const max = m[2] === undefined ? min : Number(m[2]);
  if (max < min) throw new TypeError(`a delay range must not run backwards, got "${text}"`);
  return [min, max];
}

const ENV_NAMES = {
  gatewayPort: 'DEVSTACK_GATEWAY_PORT',
  websitePort: 'DEVSTACK_WEBSITE_PORT',
  pgPort: 'DEVSTACK_PG_PORT',
  jwtSecret: 'DEVSTACK_JWT_SECRET',
  tokenLifetime: 'DEVSTACK_TOKEN_LIFETIME',
  pgPassword: 'DEVSTACK_PG_PASSWORD',
  pgOsUser: 'DEVSTACK_PG_OS_USER',
  demoPassword: 'DEVSTACK_DEMO_PASSWORD',
  confirmEmail: 'DEVSTACK_CONFIRM_EMAIL',
  chatterIntervalMs: 'DEVSTACK_CHATTER_INTERVAL_MS',
  subscribeDelayMs: 'DEVSTACK_SUBSCRIBE_DELAY_MS',
  realtimePlan: 'DEVSTACK_REALTIME_PLAN',
};

// Single realtime quotas from the environment, over the plan's.
const QUOTA_ENV_NAMES = {
  connections: 'DEVSTACK_REALTIME_CONNECTIONS',
  joinsPerSecond: 'DEVSTACK_REALTIME_JOINS_PER_SECOND',
  messagesPerSecond: 'DEVSTACK_REALTIME_MESSAGES_PER_SECOND',
};

const NUMERIC = new Set(['gatewayPort', 'websitePort', 'pgPort', 'tokenLifetime', 'chatterIntervalMs', 'maxBodyBytes', 'realtimeIdleMs']);

function checkPort(name, value) {
  if (!Number.isInteger(value) || value < 0 || value > 65535) {
    throw new TypeError(`${name} must be a port number (0-65535), got ${value}`);
  }
}

/** Settings from the environment only (unset variables are left out). */
export function settingsFromEnv(env = process.env) {
  const out = {};
  for (const [key, name] of Object.entries(ENV_NAMES)) {
    const raw = env[name];
    if (raw === undefined || raw === '') continue;
    if (NUMERIC.has(key)) out[key] = Number(raw);
    else if (key === 'subscribeDelayMs') out[key] = parseDelay(raw);
    else if (key === 'confirmEmail') {
      if (!['on', 'off'].includes(raw)) throw new TypeError(`${name} must be "on" or "off", got "${raw}"`);
      out[key] = raw === 'on';
    }
    else out[key] = raw;
  }
  const quota = {};
  for (const [key, name] of Object.entries(QUOTA_ENV_NAMES)) {
    const raw = env[name];
    if (raw === undefined || raw === '') continue;
    quota[key] = Number(raw);
  }
  if (Object.keys(quota).length) out.realtimeQuota = quota;
  return out;
}

/** Defaults < environment < explicit options; misuse throws a TypeError at once. */
export function resolveSettings(options = {}, env = process.env) {
  const unknown = Object.keys(options).filter((k) => !(k in DEFAULTS) && !['pgUrl', 'authenticatorUrl', 'backendUrl', 'websiteUrl', 'dataDir', 'chatter', 'testControl'].includes(k));
  if (unknown.length) throw new TypeError(`unknown devstack option(s): ${unknown.join(', ')}`);
  const s = { ...DEFAULTS, ...settingsFromEnv(env), ...options };
  for (const key of ['gatewayPort', 'websitePort', 'pgPort']) checkPort(key, s[key]);
  if (!Number.isInteger(s.tokenLifetime) || s.tokenLifetime < 1) {
    throw new TypeError(`tokenLifetime must be a positive whole number of seconds, got ${s.tokenLifetime}`);
  }
  if (typeof s.jwtSecret !== 'string' || s.jwtSecret.length < 32) {
    throw new TypeError('jwtSecret must be a text of at least 32 characters');
  }
  if (typeof s.subscribeDelayMs === 'string' || typeof s.subscribeDelayMs === 'number') s.subscribeDelayMs = parseDelay(s.subscribeDelayMs);
  if (!Array.isArray(s.subscribeDelayMs) || s.subscribeDelayMs.length !== 2 || !s.subscribeDelayMs.every((n) => Number.isInteger(n) && n >= 0)
    || s.subscribeDelayMs[0] > s.subscribeDelayMs[1]) {
    throw new TypeError('subscribeDelayMs must be [min, max] whole milliseconds');
  }
  if (!Number.isInteger(s.realtimeIdleMs) || s.realtimeIdleMs < 1) throw new TypeError('realtimeIdleMs must be a positive whole number');
  if (typeof s.confirmEmail !== 'boolean') throw new TypeError('confirmEmail must be true or false');
  if (!s.realtimeQuota || typeof s.realtimeQuota !== 'object') throw new TypeError('realtimeQuota must be an object of quotas');
  resolveQuota(s.realtimePlan, s.realtimeQuota);
  return s;
}

export function superuserUrl(s) {
  return `postgres://postgres:${encodeURIComponent(s.pgPassword)}@127.0.0.1:${s.pgPort}/postgres`;
}

export function authenticatorUrl(s) {
  return `postgres://authenticator:${encodeURIComponent(s.pgPassword)}@127.0.0.1:${s.pgPort}/postgres`;
}
