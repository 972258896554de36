// The website's settings, from the environment (see README.md).

const list = (text) => String(text || '').split(',').map((s) => s.trim()).filter(Boolean);

function whole(name, raw, fallback, min, max) {
  if (raw === undefined || raw === '') return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < min || n > max) throw new TypeError(`${name} must be a whole number from ${min} to ${max}, got "${raw}"`);
  return n;
}

/** Throws a TypeError naming the first setting that is missing or wrong. */
export function settingsFromEnv(env = process.env) {
  const missing = ['ORVANE_BACKEND_URL', 'ORVANE_SERVICE_KEY', 'ORVANE_ANON_KEY'].filter((k) => !env[k]);
  if (missing.length) throw new TypeError(`missing setting(s): ${missing.join(', ')}`);
  const settings = {
    backendUrl: env.ORVANE_BACKEND_URL.replace(/\/+$/, ''),
    serviceKey: env.ORVANE_SERVICE_KEY,
    anonKey: env.ORVANE_ANON_KEY,
    host: env.HOST || '0.0.0.0',
    port: whole('PORT', env.PORT, 8080, 0, 65535),
    trustedProxies: list(env.ORVANE_TRUSTED_PROXIES),
    moderationPerMinute: whole('ORVANE_MODERATION_PER_MINUTE', env.ORVANE_MODERATION_PER_MINUTE, 120, 60, 1000000),
    moderationPerPlayerPerMinute: whole('ORVANE_MODERATION_PER_PLAYER_PER_MINUTE', env.ORVANE_MODERATION_PER_PLAYER_PER_MINUTE, 40, 10, 1000000),
    authPerMinute: whole('ORVANE_AUTH_PER_MINUTE', env.ORVANE_AUTH_PER_MINUTE, 20, 1, 1000000),
  };
  if (env.ORVANE_ALLOWED_ORIGINS) settings.allowedOrigins = list(env.ORVANE_ALLOWED_ORIGINS);
  if (env.ORVANE_CAPTCHA_PROVIDER || env.ORVANE_CAPTCHA_SITE_KEY) {
    settings.captcha = { provider: env.ORVANE_CAPTCHA_PROVIDER || '', siteKey: env.ORVANE_CAPTCHA_SITE_KEY || '' };
  }
  return settings;
}
