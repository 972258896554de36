// The companion website: the moderation endpoint the overlay calls after
// storing a pending message, the account page, and a health check. It keeps
// no state between requests (only per-address and per-player counters), so
// any number of copies can run behind a load balancer. It reaches the backend
// only through its public API with the official client: who calls is the
// Auth server's answer to the caller's access token, and the rules and the
// publishing live in the database (public.review_pending,
// public.moderate_pending).
import http from 'node:http';
import { createClient } from '@supabase/supabase-js';
import { createFeed, FeedError, feedReader } from './feed.js';
import { clientAddress, createLimiter, hasForwardedFor, limitKey, trustedProxies } from './limits.js';
import { CAPTCHA_PROVIDERS, checkEmailPage, confirmedPage, problemPage, signUpForm, signedUpPage } from './pages.js';
import { createConsole, signInPage } from './console.js';

export const DEFAULTS = Object.freeze({
  allowedOrigins: ['orvane://localhost'],
  trustedProxies: [],
  // Requests per address and minute. Players behind one address (a home
  // network, a campus) share the moderation allowance, so it is generous;
  // each signed-in player also has an allowance of their own, so that one of
  // them cannot spend everybody's.
  moderationPerMinute: 120,
  moderationPerPlayerPerMinute: 40,
  authPerMinute: 20,
  // { provider: "hcaptcha" | "turnstile", siteKey }: the sign-up form shows
  // the captcha and hands its answer to Auth, which checks it.
  captcha: null,
  // The server's own limits: a request must arrive whole (headers and body)
  // within requestTimeoutMs, its headers within headersTimeoutMs; an idle
  // kept-alive connection closes after keepAliveTimeoutMs (longer than the
  // 60 s a proxy or load balancer usually keeps one, so that it never reuses
  // a connection the website is closing), any connection silent for
  // socketTimeoutMs; at most maxConnections at once.
  requestTimeoutMs: 15000,
  headersTimeoutMs: 10000,
  keepAliveTimeoutMs: 65000,
  socketTimeoutMs: 120000,
  maxConnections: 2000,
  // How long a call to the backend may take before the request fails with 502.
  backendTimeoutMs: 10000,
});

const MODERATION_BODY_LIMIT = 4 * 1024;
const AUTH_BODY_LIMIT = 8 * 1024;
const BIGINT_MAX = 9223372036854775807n;
// The addresses the backend's Auth accepts (it refuses markup and spaces).
const EMAIL_RE = /^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$/;

// The website never listens to realtime; Node 20 has no WebSocket, and the
// client insists on a constructor all the same.
class NoRealtime {
  constructor() {
    throw new Error('the website does not use realtime');
  }
}

class HttpError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const HTML_HEADERS = {
  'Content-Type': 'text/html; charset=utf-8',
  'Cache-Control': 'no-store',
  'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
  'X-Content-Type-Options': 'nosniff',
  // Not "no-referrer": under it a browser sends "Origin: null" with the
  // pages' own forms, which the same-site check then refuses. Other sites
  // still learn nothing.
  'Referrer-Policy': 'same-origin',
};

function checkOptions(o) {
  for (const key of ['backendUrl', 'serviceKey', 'anonKey']) {
    if (typeof o[key] !== 'string' || o[key] === '') throw new TypeError(`createWebsite needs ${key}`);
  }
  try {
    const url = new URL(o.backendUrl);
    if (!['http:', 'https:'].includes(url.protocol)) throw new Error();
  } catch {
    throw new TypeError(`backendUrl must be an http(s) address, got "${o.backendUrl}"`);
  }
  if (o.serviceKey === o.anonKey) throw new TypeError('the service key and the public key are the same key');
  if (!Array.isArray(o.allowedOrigins) || o.allowedOrigins.some((x) => typeof x !== 'string' || !x)) {
    throw new TypeError('allowedOrigins must be a list of origins');
  }
  if (o.captcha && (!CAPTCHA_PROVIDERS[o.captcha.provider] || typeof o.captcha.siteKey !== 'string' || !o.captcha.siteKey)) {
    throw new TypeError(`captcha needs a provider (${Object.keys(CAPTCHA_PROVIDERS).join(' or ')}) and a site key`);
  }
  for (const key of ['requestTimeoutMs', 'headersTimeoutMs', 'keepAliveTimeoutMs', 'socketTimeoutMs', 'maxConnections', 'backendTimeoutMs']) {
    if (!Number.isInteger(o[key]) || o[key] < 1) throw new TypeError(`${key} must be a positive whole number, got ${o[key]}`);
  }
}

/** Reads a body of at most limit bytes; a larger one is a 413. */
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    if (Number(req.headers['content-length']) > limit) {
      reject(new HttpError(413, 'Request body too large'));
      return;
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        reject(new HttpError(413, 'Request body too large'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!failed) resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', (err) => {
      if (!failed) reject(err);
    });
  });
}

// After refusing a body, read and drop what the client still sends rather
// than resetting the connection under it (it would see the reset, not the
// answer); one that goes on too long is cut off.
function discardRest(req) {
  if (req.complete) return;
  let discarded = 0;
  const cutOff = () => req.socket.destroy();
  const timer = setTimeout(cutOff, 5000);
  timer.unref();
  // Once the body has ended the connection is whole again: the client may
  // send its next request on it, which the cut-off would break.
  const done = () => clearTimeout(timer);
  req.once('end', done);
  req.socket.once('close', done);
  req.on('data', (chunk) => {
    discarded += chunk.length;
    if (discarded > 1024 * 1024) cutOff();
  });
  req.resume();
}

function mediaType(req) {
  return String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
}

/** The id of a pending message as the overlay sends it (a number, or its digits as text). */
export function pendingIdOf(body) {
  const id = body && typeof body === 'object' && !Array.isArray(body) ? body.pendingId : undefined;
  if (typeof id === 'number' && Number.isSafeInteger(id) && id > 0) return String(id);
  if (typeof id === 'string' && /^[1-9]\d{0,18}$/.test(id) && BigInt(id) <= BIGINT_MAX) return id;
  return null;
}

/** The access token of `Authorization: Bearer <token>`, or null. */
export function bearerToken(req) {
  const m = /^Bearer\s+([A-Za-z0-9._~+/=-]+)\s*$/i.exec(String(req.headers.authorization || ''));
  return m ? m[1] : null;
}

// The host a form was sent from (Origin, else Referer), or null when the
// request names none (a client that is not a browser).
function sentFrom(req) {
  for (const header of ['origin', 'referer']) {
    const value = req.headers[header];
    if (value === undefined) continue;
    try {
      return new URL(String(value)).host.replace(/:(80|443)$/, '') || 'null';
    } catch {
      return 'null';
    }
  }
  return null;
}

/**
 * The website as an HTTP server. Options: backendUrl, serviceKey (moderation),
 * anonKey (sign-up, and asking Auth who a token belongs to), allowedOrigins
 * ("*": any), trustedProxies, moderationPerMinute (per address),
 * moderationPerPlayerPerMinute, authPerMinute, captcha, the server's time and
 * connection limits (see DEFAULTS), log (one line of text).
 */
export function createWebsite(options) {
  const o = { ...DEFAULTS, log: (line) => console.log(line), ...options };
  checkOptions(o);
  const isTrusted = trustedProxies(o.trustedProxies);
  // "*" lets any origin read the answers (a local stand-in whose pages are
  // served from anywhere); a deployment names its origins.
  const anyOrigin = o.allowedOrigins.includes('*');
  const allowed = new Set(o.allowedOrigins);
  const isAllowed = (origin) => anyOrigin || allowed.has(origin);
  const limits = {
    moderation: createLimiter({ max: o.moderationPerMinute, windowMs: 60000 }),
    player: createLimiter({ max: o.moderationPerPlayerPerMinute, windowMs: 60000 }),
    auth: createLimiter({ max: o.authPerMinute, windowMs: 60000 }),
  };
  const captcha = o.captcha ? { ...o.captcha, ...CAPTCHA_PROVIDERS[o.captcha.provider] } : null;
  const htmlHeaders = captcha ? {
    ...HTML_HEADERS,
    'Content-Security-Policy': `default-src 'none'; style-src 'unsafe-inline' ${captcha.sources}; script-src ${captcha.sources}; `
      + `frame-src ${captcha.sources}; connect-src ${captcha.sources}; form-action 'self'; frame-ancestors 'none'; base-uri 'none'`,
  } : HTML_HEADERS;
  const clientOptions = {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoRealtime },
    // A backend that does not answer fails the request instead of holding it.
    global: { fetch: (url, init = {}) => fetch(url, { ...init, signal: init.signal ?? AbortSignal.timeout(o.backendTimeoutMs) }) },
  };
  const service = createClient(o.backendUrl, o.serviceKey, clientOptions);
  // Asks Auth who a token belongs to; the feed reads only what the public
  // key may read.
  const anon = createClient(o.backendUrl, o.anonKey, clientOptions);
  const feed = createFeed(feedReader(anon), { log: (text) => log(text) });
  const log = (text) => o.log(`${new Date().toISOString()} [website] ${text}`);

  const server = http.createServer({
    requestTimeout: o.requestTimeoutMs,
    headersTimeout: Math.min(o.headersTimeoutMs, o.requestTimeoutMs),
    keepAliveTimeout: o.keepAliveTimeoutMs,
    // How often the two timeouts above are checked; Node's default of 30 s
    // would let a slow request run well past them.
    connectionsCheckingInterval: Math.min(1000, o.requestTimeoutMs),
  });
  server.maxConnections = o.maxConnections;
  server.setTimeout(o.socketTimeoutMs, (socket) => socket.destroy());
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  // The overlay reads Retry-After of a 429 to wait before it asks again; a
  // page on another origin sees that header only when it is exposed.
  function corsHeaders(req) {
    const origin = req.headers.origin;
    return origin && isAllowed(origin)
      ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Expose-Headers': 'Retry-After', Vary: 'Origin' }
      : { Vary: 'Origin' };
  }

  function send(req, res, status, headers, body) {
    if (res.headersSent) return;
    res.writeHead(status, { ...corsHeaders(req), ...headers, 'Content-Length': Buffer.byteLength(body) });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  const sendJson = (req, res, status, value, headers = {}) =>
    send(req, res, status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store', ...headers }, JSON.stringify(value));

  // Behind a proxy that is not named as trusted every client has the
  // proxy's address, so they all share one allowance: said once, in the log.
  let warnedForwarded = false;
  function addressOf(req) {
    if (!warnedForwarded && !isTrusted.any && hasForwardedFor(req)) {
      warnedForwarded = true;
      log(`a request from ${req.socket.remoteAddress} carries X-Forwarded-For (or Forwarded), but ORVANE_TRUSTED_PROXIES is not set: `
        + 'every client behind that proxy is counted as the proxy\'s one address. Set ORVANE_TRUSTED_PROXIES to the proxies in front of the website.');
    }
    return clientAddress(req, isTrusted);
  }

  // The host this site is reached at: the Host header, or what a trusted
  // proxy says the client asked for when it rewrites Host.
  function ownHost(req) {
    const forwarded = isTrusted(req.socket.remoteAddress) ? req.headers['x-forwarded-host'] : undefined;
    const host = forwarded ? String(forwarded).split(',').pop().trim() : req.headers.host;
    return String(host || '').toLowerCase().replace(/:(80|443)$/, '');
  }

  function limit(name, key) {
    const verdict = limits[name].hit(key);
    if (!verdict.ok) throw new HttpError(429, 'Too many requests; try again shortly.', { 'Retry-After': String(verdict.retryAfter) });
  }
  const limitAddress = (req, name) => limit(name, limitKey(addressOf(req)));

  /**
   * The signed-in player an access token belongs to, as the Auth server
   * tells it (a token of a session that was signed out no longer counts).
   */
  async function playerOf(req) {
    const token = bearerToken(req);
    const refuse = () => new HttpError(401, 'Sign in to have your messages moderated.', { 'WWW-Authenticate': 'Bearer' });
    if (!token) throw refuse();
    let answer;
    try {
      answer = await anon.auth.getUser(token);
    } catch (err) {
      answer = { data: {}, error: { status: 0, message: err.message } };
    }
    const { data, error } = answer;
    if (!error && data?.user?.id) return data.user.id;
    const status = Number(error?.status) || 0;
    if (status >= 400 && status < 500) throw refuse();
    log(`asking Auth who calls failed: ${status || 'no answer'} ${error?.code ?? ''} ${error?.message ?? ''}`.trim());
    throw new HttpError(502, 'Moderation is unavailable right now; try again later.');
  }

  /**
   * The rules first, then the decision, for a line of `player` only; the
   * database checks an approval once more while the player's other messages
   * wait, and publishes once.
   */
  async function moderate(pendingId, player) {
    const notFound = { status: 404, body: { status: 'not_found', error: 'Pending message not found' } };
    const review = await service.rpc('review_pending', { pending_id: pendingId, player_id: player });
    if (review.error) throw Object.assign(new Error('review_pending failed'), { backend: review.error });
    if (review.data?.status === 'not_found') return notFound;
    const decided = await service.rpc('moderate_pending', {
      pending_id: pendingId, approve: review.data?.approve === true, reason: review.data?.reason ?? null,
    });
    if (decided.error) throw Object.assign(new Error('moderate_pending failed'), { backend: decided.error });
    const d = decided.data || {};
    if (d.status === 'not_found') return notFound;
    const body = { status: d.status };
    if (d.message_id != null) body.messageId = Number(d.message_id);
    if (d.reason) body.reason = d.reason;
    if (d.status === 'rejected' && review.data?.bar) {
      // A barred author is told until when, and why (the page says it in
      // the player's own time).
      body.bar = review.data.bar;
    } else if (d.status === 'rejected') {
      const retryAfter = await floodWait(pendingId);
      if (retryAfter > 0) body.retryAfter = retryAfter;
    }
    return { status: 200, body };
  }

  /**
   * Seconds before the flood rule takes the player's next message, so the
   * refusal can say how long to wait; 0 when it would take one now. A failure
   * costs only that hint, never the answer.
   */
  async function floodWait(pendingId) {
    const { data, error } = await service.rpc('flood_wait', { pending_id: pendingId });
    if (error) {
      log(`flood wait of pending message ${pendingId} could not be read: ${`${error.code ?? ''} ${error.message ?? ''}`.trim()}`);
      return 0;
    }
    const seconds = Number(data);
    return Number.isInteger(seconds) && seconds > 0 ? seconds : 0;
  }

  async function moderationRoute(req, res) {
    limitAddress(req, 'moderation');
    if (mediaType(req) !== 'application/json') throw new HttpError(415, 'Send the body as application/json');
    const text = await readBody(req, MODERATION_BODY_LIMIT);
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      throw new HttpError(400, 'Body must be JSON');
    }
    const id = pendingIdOf(body);
    if (!id) throw new HttpError(400, 'pendingId must be the id of a pending message');
    const player = await playerOf(req);
    limit('player', player);
    let out;
    try {
      out = await moderate(id, player);
    } catch (err) {
      const b = err.backend;
      log(`moderation of pending message ${id} failed: ${b ? `${b.code ?? ''} ${b.message ?? ''}`.trim() : err.message}`);
      throw new HttpError(502, 'Moderation is unavailable right now; try again later.');
    }
    return sendJson(req, res, out.status, out.body);
  }

  function moderationPreflight(req, res) {
    const origin = req.headers.origin;
    if (origin && !isAllowed(origin)) throw new HttpError(403, 'Origin not allowed');
    return send(req, res, 204, {
      'Access-Control-Allow-Methods': 'POST, OPTIONS',
      'Access-Control-Allow-Headers': 'content-type, authorization',
      'Access-Control-Max-Age': '600',
    }, '');
  }

  // What the page tells the new player their display name is; nothing when
  // it cannot be asked (the account is made all the same).
  async function signUpName(userId, requested) {
    try {
      const { data, error } = await service.rpc('sign_up_name', { user_id: userId, requested });
      if (!error && typeof data?.name === 'string') return data;
      log(`asking for the new player's display name failed: ${error?.code ?? ''} ${error?.message ?? ''}`.trim());
    } catch (err) {
      log(`asking for the new player's display name failed: ${err.message}`);
    }
    return null;
  }

  // nginx counts a kept answer's life in whole seconds: a head it may keep
  // for "max-age=1" lives until the end of the next second, up to two. A
  // trusted nginx that sends its own clock (X-Proxy-Time: $msec) is told
  // instead to keep the head until the end of the second it asked in
  // (X-Accel-Expires, which nginx does not pass on), by its own clock, so a
  // player's head is never more than a second old there.
  function proxyExpiry(req, path) {
    if (!path.endsWith('/head') || !isTrusted(req.socket.remoteAddress)) return {};
    const at = Number(req.headers['x-proxy-time']);
    if (!Number.isFinite(at) || at <= 0) return {};
    return { 'X-Accel-Expires': `@${Math.floor(at)}` };
  }

  // No per-address limit: behind a CDN every request comes from its few
  // addresses, and the answers come from memory.
  async function feedRoute(req, res, path) {
    if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'Use GET', { Allow: 'GET, HEAD' });
    try {
      const out = await feed.answer(path, req.headers);
      const expiry = out.status === 200 || out.status === 304 ? proxyExpiry(req, path) : {};
      return send(req, res, out.status, { ...out.headers, ...expiry, Vary: 'Origin, Accept-Encoding' }, out.body);
    } catch (err) {
      if (err instanceof FeedError) throw new HttpError(err.status, err.message, err.headers);
      throw err;
    }
  }

  async function signUp(req, res) {
    limitAddress(req, 'auth');
    // Only this site's own form may sign up: a page elsewhere cannot post
    // it from its visitors' browsers.
    const from = sentFrom(req);
    if (from !== null && from !== ownHost(req)) {
      return send(req, res, 403, htmlHeaders, problemPage('Not accepted', 'Send the account form from this site\'s own page.'));
    }
    if (mediaType(req) !== 'application/x-www-form-urlencoded') {
      return send(req, res, 415, htmlHeaders, problemPage('Not a form', 'Send the account form from this page.'));
    }
    const form = new URLSearchParams(await readBody(req, AUTH_BODY_LIMIT));
    const values = { email: (form.get('email') || '').trim(), display_name: (form.get('display_name') || '').trim() };
    const password = form.get('password') || '';
    const refuse = (status, text) => send(req, res, status, htmlHeaders, signUpForm(values, text, captcha));
    if (!values.email || values.email.length > 254 || !EMAIL_RE.test(values.email)) {
      return refuse(400, 'Enter a valid email address.');
    }
    if (password.length < 6 || password.length > 72) return refuse(400, 'The password must be 6 to 72 characters long.');
    if (values.display_name.length > 40) return refuse(400, 'The display name must be at most 40 characters long.');
    const captchaToken = captcha ? form.get(captcha.field) || '' : '';
    if (captcha && !captchaToken) return refuse(400, 'Complete the check above the button, then send the form again.');
    // A client per request: sign-up leaves a session in the client when the
    // project confirms at once, and none may outlive this request.
    const signUpClient = createClient(o.backendUrl, o.anonKey, clientOptions);
    let result;
    try {
      result = await signUpClient.auth.signUp({
        email: values.email,
        password,
        options: { data: values.display_name ? { display_name: values.display_name } : {}, ...(captcha ? { captchaToken } : {}) },
      });
    } catch (err) {
      result = { data: {}, error: { status: 0, message: err.message } };
    }
    const { data, error } = result;
    if (error) {
      const status = Number(error.status) || 0;
      if (status === 429) return refuse(429, 'Too many sign-ups right now. Try again in a few minutes.');
      if (status >= 400 && status < 500) return refuse(status === 422 ? 422 : 400, error.message || 'The account could not be created.');
      log(`sign-up failed: ${status || 'no answer'} ${error.code ?? ''} ${error.message ?? ''}`.trim());
      return refuse(502, 'The account service is unavailable right now. Try again later.');
    }
    const naming = data?.user?.id ? await signUpName(data.user.id, values.display_name) : null;
    // With email confirmation on (as it must be) there is no session yet;
    // the same page whether or not the address already had an account.
    if (data?.session) return send(req, res, 201, htmlHeaders, signedUpPage(values.email, naming));
    return send(req, res, 200, htmlHeaders, checkEmailPage(values.email, naming));
  }

  function authPage(req, res) {
    limitAddress(req, 'auth');
    return send(req, res, 200, htmlHeaders, signUpForm({}, '', captcha));
  }

  // Where the confirmation mail leads back to (the project's Site URL).
  function confirmed(req, res) {
    limitAddress(req, 'auth');
    return send(req, res, 200, htmlHeaders, confirmedPage());
  }

  // The moderators' console (console.js), with what it needs of the site.
  const moderatorsConsole = createConsole({
    backendUrl: o.backendUrl,
    anonKey: o.anonKey,
    serviceKey: o.serviceKey,
    clientOptions,
    htmlHeaders: HTML_HEADERS,
    send,
    readBody,
    limitSignIn: (req) => limitAddress(req, 'auth'),
    sameSite: (req) => {
      const from = sentFrom(req);
      return from === null || from === ownHost(req);
    },
    overHttps: (req) => req.socket.encrypted === true
      || (isTrusted(req.socket.remoteAddress) && String(req.headers['x-forwarded-proto'] || '').split(',')[0].trim() === 'https'),
    log,
  });

  const health = (req, res) => sendJson(req, res, 200, { status: 'ok' });
  const home = (req, res) => send(req, res, 302, { Location: '/auth' }, '');

  // Path -> method -> handler(req, res, url). A path answers the methods it
  // lists (in this order in Allow) and 405 to others; any other path is 404,
  // but the feed's, whose channel is part of its path.
  const routes = new Map([
    ['/api/moderation', { POST: moderationRoute, OPTIONS: moderationPreflight }],
    ['/auth', { GET: authPage, HEAD: authPage, POST: signUp }],
    ['/auth/confirmed', { GET: confirmed, HEAD: confirmed }],
    ['/healthz', { GET: health, HEAD: health }],
    ['/', { GET: home, HEAD: home }],
    ...moderatorsConsole.routes,
  ]);

  async function onRequest(req, res) {
    let route = '';
    try {
      const url = new URL(req.url, 'http://website.invalid');
      route = url.pathname;
      if (route.startsWith('/api/feed/')) return await feedRoute(req, res, route.slice('/api/feed/'.length));
      const methods = routes.get(route);
      if (!methods) throw new HttpError(404, 'Not found');
      const handler = methods[req.method];
      if (!handler) throw new HttpError(405, `Use ${Object.keys(methods).join(' or ')}`, { Allow: Object.keys(methods).join(', ') });
      return await handler(req, res, url);
    } catch (err) {
      if (!(err instanceof HttpError)) {
        log(`${req.method} ${route}: ${err.message}`);
        err = new HttpError(500, 'Internal error');
      }
      if (err.status === 413) discardRest(req);
      if (route === '/auth' && req.method === 'POST') {
        return send(req, res, err.status, { ...htmlHeaders, ...err.headers }, problemPage('Not accepted', err.message));
      }
      if (route === '/mod' || route.startsWith('/mod/')) return send(req, res, err.status, { ...HTML_HEADERS, ...err.headers }, signInPage(err.message));
      return sendJson(req, res, err.status, { error: err.message }, err.headers);
    }
  }

  server.on('request', (req, res) => {
    onRequest(req, res);
  });
  // A request line or headers the parser cannot read get a plain 400; a
  // request that took too long, a 408.
  server.on('clientError', (err, socket) => {
    const status = err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? '408 Request Timeout' : '400 Bad Request';
    if (socket.writable) socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    else socket.destroy();
  });

  return {
    server,
    routes,
    /** What the feed has answered and asked of the database so far. */
    feedStats: () => ({ ...feed.stats }),
    async listen(port = 0, host = '127.0.0.1') {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve();
        });
      });
      this.port = server.address().port;
      const shown = host.includes(':') ? `[${host}]` : host === '0.0.0.0' ? '127.0.0.1' : host;
      this.url = `http://${shown}:${this.port}`;
      return this.port;
    },
    async close() {
      await new Promise((resolve) => {
        server.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
    },
  };
}
