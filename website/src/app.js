// The companion website: the moderation endpoint the overlay calls after
// storing a pending message, the account page, and a health check. It keeps
// no state between requests (only per-address counters), so any number of
// copies can run behind a load balancer. It reaches the backend only through
// its public API with the official client: the rules and the publishing
// live in the database (public.review_pending, public.moderate_pending).
import http from 'node:http';
import { createClient } from '@supabase/supabase-js';
import { createFeed, FeedError, feedReader } from './feed.js';
import { clientAddress, createLimiter, trustedProxies } from './limits.js';
import { checkEmailPage, confirmedPage, problemPage, signUpForm, signedUpPage } from './pages.js';

export const DEFAULTS = Object.freeze({
  allowedOrigins: ['orvane://localhost'],
  trustedProxies: [],
  // Requests per address and minute. Players behind one address (a home
  // network, a campus) share the moderation allowance, so it is generous.
  moderationPerMinute: 120,
  authPerMinute: 20,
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
  'Referrer-Policy': 'no-referrer',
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
  let discarded = 0;
  const cutOff = () => req.socket.destroy();
  const timer = setTimeout(cutOff, 5000);
  timer.unref();
  req.socket.once('close', () => clearTimeout(timer));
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

/**
 * The website as an HTTP server. Options: backendUrl, serviceKey (moderation),
 * anonKey (sign-up), allowedOrigins ("*": any), trustedProxies, moderationPerMinute,
 * authPerMinute, log (one line of text).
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
    auth: createLimiter({ max: o.authPerMinute, windowMs: 60000 }),
  };
  const clientOptions = {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: NoRealtime },
  };
  const service = createClient(o.backendUrl, o.serviceKey, clientOptions);
  // The feed reads only what the public key may read.
  const feed = createFeed(feedReader(createClient(o.backendUrl, o.anonKey, clientOptions)), { log: (text) => log(text) });
  const log = (text) => o.log(`${new Date().toISOString()} [website] ${text}`);

  const server = http.createServer();
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  function corsHeaders(req) {
    const origin = req.headers.origin;
    return origin && isAllowed(origin) ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : { Vary: 'Origin' };
  }

  function send(req, res, status, headers, body) {
    if (res.headersSent) return;
    res.writeHead(status, { ...corsHeaders(req), ...headers, 'Content-Length': Buffer.byteLength(body) });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  const sendJson = (req, res, status, value, headers = {}) =>
    send(req, res, status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store', ...headers }, JSON.stringify(value));

  function limit(req, name) {
    const verdict = limits[name].hit(clientAddress(req, isTrusted));
    if (!verdict.ok) throw new HttpError(429, 'Too many requests; try again shortly.', { 'Retry-After': String(verdict.retryAfter) });
  }

  /**
   * The rules first, then the decision; the database checks an approval
   * once more while the player's other messages wait, and publishes once.
   */
  async function moderate(pendingId) {
    const review = await service.rpc('review_pending', { pending_id: pendingId });
    if (review.error) throw Object.assign(new Error('review_pending failed'), { backend: review.error });
    if (review.data?.status === 'not_found') return { status: 404, body: { status: 'not_found', error: 'Pending message not found' } };
    const decided = await service.rpc('moderate_pending', {
      pending_id: pendingId, approve: review.data?.approve === true, reason: review.data?.reason ?? null,
    });
    if (decided.error) throw Object.assign(new Error('moderate_pending failed'), { backend: decided.error });
    const d = decided.data || {};
    if (d.status === 'not_found') return { status: 404, body: { status: 'not_found', error: 'Pending message not found' } };
    const body = { status: d.status };
    if (d.message_id != null) body.messageId = Number(d.message_id);
    if (d.reason) body.reason = d.reason;
    if (d.status === 'rejected') {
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
    limit(req, 'moderation');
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
    let out;
    try {
      out = await moderate(id);
    } catch (err) {
      const b = err.backend;
      log(`moderation of pending message ${id} failed: ${b ? `${b.code ?? ''} ${b.message ?? ''}`.trim() : err.message}`);
      throw new HttpError(502, 'Moderation is unavailable right now; try again later.');
    }
    return sendJson(req, res, out.status, out.body);
  }

  // No per-address limit: behind a CDN every request comes from its few
  // addresses, and the answers come from memory.
  async function feedRoute(req, res, path) {
    if (req.method !== 'GET' && req.method !== 'HEAD') throw new HttpError(405, 'Use GET', { Allow: 'GET, HEAD' });
    try {
      const out = await feed.answer(path, req.headers);
      return send(req, res, out.status, { ...out.headers, Vary: 'Origin, Accept-Encoding' }, out.body);
    } catch (err) {
      if (err instanceof FeedError) throw new HttpError(err.status, err.message, err.headers);
      throw err;
    }
  }

  async function signUp(req, res) {
    limit(req, 'auth');
    if (mediaType(req) !== 'application/x-www-form-urlencoded') {
      return send(req, res, 415, HTML_HEADERS, problemPage('Not a form', 'Send the account form from this page.'));
    }
    const form = new URLSearchParams(await readBody(req, AUTH_BODY_LIMIT));
    const values = { email: (form.get('email') || '').trim(), display_name: (form.get('display_name') || '').trim() };
    const password = form.get('password') || '';
    const refuse = (status, text) => send(req, res, status, HTML_HEADERS, signUpForm(values, text));
    if (!values.email || values.email.length > 254 || !EMAIL_RE.test(values.email)) {
      return refuse(400, 'Enter a valid email address.');
    }
    if (password.length < 6 || password.length > 72) return refuse(400, 'The password must be 6 to 72 characters long.');
    if (values.display_name.length > 40) return refuse(400, 'The display name must be at most 40 characters long.');
    // A client per request: sign-up leaves a session in the client when the
    // project confirms at once, and none may outlive this request.
    const anon = createClient(o.backendUrl, o.anonKey, clientOptions);
    let result;
    try {
      result = await anon.auth.signUp({
        email: values.email,
        password,
        options: { data: values.display_name ? { display_name: values.display_name } : {} },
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
    // With email confirmation on (as it must be) there is no session yet;
    // the same page whether or not the address already had an account.
    if (data?.session) return send(req, res, 201, HTML_HEADERS, signedUpPage(values.email));
    return send(req, res, 200, HTML_HEADERS, checkEmailPage(values.email));
  }

  async function onRequest(req, res) {
    let route = '';
    try {
      const url = new URL(req.url, 'http://website.invalid');
      route = url.pathname;
      if (route === '/api/moderation') {
        if (req.method === 'OPTIONS') {
          const origin = req.headers.origin;
          if (origin && !isAllowed(origin)) throw new HttpError(403, 'Origin not allowed');
          return send(req, res, 204, {
            'Access-Control-Allow-Methods': 'POST, OPTIONS',
            'Access-Control-Allow-Headers': 'content-type',
            'Access-Control-Max-Age': '600',
          }, '');
        }
        if (req.method !== 'POST') throw new HttpError(405, 'Use POST', { Allow: 'POST, OPTIONS' });
        return await moderationRoute(req, res);
      }
      if (route.startsWith('/api/feed/')) return await feedRoute(req, res, route.slice('/api/feed/'.length));
      if (route === '/auth') {
        if (req.method === 'GET' || req.method === 'HEAD') {
          limit(req, 'auth');
          return send(req, res, 200, HTML_HEADERS, signUpForm());
        }
        if (req.method === 'POST') return await signUp(req, res);
        throw new HttpError(405, 'Use GET or POST', { Allow: 'GET, HEAD, POST' });
      }
      // Where the confirmation mail leads back to (the project's Site URL).
      if (route === '/auth/confirmed' && (req.method === 'GET' || req.method === 'HEAD')) {
        limit(req, 'auth');
        return send(req, res, 200, HTML_HEADERS, confirmedPage());
      }
      if (route === '/healthz' && (req.method === 'GET' || req.method === 'HEAD')) return sendJson(req, res, 200, { status: 'ok' });
      if (route === '/' && (req.method === 'GET' || req.method === 'HEAD')) return send(req, res, 302, { Location: '/auth' }, '');
      throw new HttpError(404, 'Not found');
    } catch (err) {
      if (!(err instanceof HttpError)) {
        log(`${req.method} ${route}: ${err.message}`);
        err = new HttpError(500, 'Internal error');
      }
      if (err.status === 413) discardRest(req);
      if (route === '/auth' && req.method === 'POST') {
        return send(req, res, err.status, { ...HTML_HEADERS, ...err.headers }, problemPage('Not accepted', err.message));
      }
      return sendJson(req, res, err.status, { error: err.message }, err.headers);
    }
  }

  server.on('request', (req, res) => {
    onRequest(req, res);
  });
  // A request line or headers the parser cannot read get a plain 400.
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else socket.destroy();
  });

  return {
    server,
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
