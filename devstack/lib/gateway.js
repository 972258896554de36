// The single gateway port: /rest/v1, /auth/v1 and /realtime/v1 behind one
// apikey check, as the hosted gateway does it.
import http from 'node:http';
import { createAuth } from './auth.js';
import { HttpError, pgrstError } from './errors.js';
import { listen, preflight, readBody, send, sendError, sendJson } from './http.js';
import { verify, JwtError } from './jwt.js';
import { REQUEST_ROLES } from './db.js';
import { superuserUrl } from './config.js';
import { handleRest, handleRpc } from './rest.js';
import { createRealtime } from './realtime.js';

const API_KEY_ROLES = new Set(['anon', 'service_role']);
// PostgREST accepts a token this many seconds past its expiry (clock skew).
const REST_JWT_LEEWAY = 30;
// Paths the hosted gateway serves without an apikey: the links in mails.
const OPEN_PATHS = new Set(['GET /auth/v1/verify']);

export function createGateway({ settings, pools, schema, host = '127.0.0.1' }) {
  if (!settings || !pools || !schema) throw new TypeError('createGateway needs settings, pools and schema');
  let auth = null;
  const realtime = createRealtime({ pools, settings, pgUrl: settings.pgUrl || superuserUrl(settings), schema });
  // Idle connections stay open longer than any client keeps them, as the
  // hosted gateway's do: a client that reuses one just as the server closed
  // it would see its request fail with no answer (Node's 5 s default makes
  // that race likely on a busy machine).
  const server = http.createServer({ keepAliveTimeout: 65000 });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  function checkApiKey(req, url) {
    const key = req.headers.apikey || url.searchParams.get('apikey');
    if (!key) {
      throw new HttpError(401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
    }
    try {
      const claims = verify(String(key), settings.jwtSecret);
      if (API_KEY_ROLES.has(claims.role)) return claims;
    } catch {
      // answered below
    }
    throw new HttpError(401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
  }

  // The caller's role and claims for REST come from the Authorization bearer
  // token, as PostgREST decides them; no token means the anonymous role.
  function restCaller(req, url) {
    const header = req.headers.authorization;
    const base = { method: req.method, path: url.pathname, headers: { 'user-agent': req.headers['user-agent'] || '' } };
    if (!header) return { ...base, role: 'anon', claims: { role: 'anon' } };
    const m = /^Bearer\s+(\S+)\s*$/i.exec(header);
    if (!m) throw pgrstError(401, 'PGRST301', 'Expected 3 parts in JWT; got 1');
    let claims;
    try {
      claims = verify(m[1], settings.jwtSecret, undefined, REST_JWT_LEEWAY);
    } catch (err) {
      if (err instanceof JwtError && err.reason === 'expired') throw pgrstError(401, 'PGRST303', 'JWT expired');
      throw pgrstError(401, 'PGRST301', err.message);
    }
    const role = claims.role ?? 'anon';
    if (!REQUEST_ROLES.has(role)) throw pgrstError(401, 'PGRST303', `JWT role "${role}" is not allowed`);
    return { ...base, role, claims };
  }

  async function onRequest(req, res) {
    try {
      if (req.method === 'OPTIONS') return preflight(req, res);
      const url = new URL(req.url, 'http://gateway.invalid');
      const [, service, version, ...rest] = url.pathname.split('/');
      const known = version === 'v1' && ['rest', 'auth', 'realtime'].includes(service);
      if (!known) return sendJson(req, res, 404, { message: 'no Route matched with those values' });
      if (!OPEN_PATHS.has(`${req.method} ${url.pathname}`)) checkApiKey(req, url);
      const body = ['GET', 'HEAD'].includes(req.method) ? '' : await readBody(req, settings.maxBodyBytes);
      if (service === 'rest') {
        let table;
        try {
          table = decodeURIComponent(rest.join('/'));
        } catch {
          throw pgrstError(404, 'PGRST205', 'Could not find the table in the schema cache');
        }
        if (!table) return sendJson(req, res, 200, { tables: [...schema.relations.keys()] });
        const caller = restCaller(req, url);
        if (rest[0] === 'rpc' && rest.length === 2) {
          const out = await handleRpc({ pools, schema }, { method: req.method, name: table.slice(4), headers: req.headers, body }, caller);
          return send(req, res, out.status, out.headers, out.body);
        }
        const search = [...url.searchParams].filter(([k]) => k !== 'apikey');
        const out = await handleRest({ pools, schema }, { method: req.method, table, search, headers: req.headers, body }, caller);
        return send(req, res, out.status, out.headers, out.body);
      }
      if (service === 'auth') {
        const out = await auth.handle({ method: req.method, path: '/' + rest.join('/'), search: url.searchParams, headers: req.headers, body });
        return send(req, res, out.status, out.headers, out.body);
      }
      if (rest[0] === 'api') {
        const out = await realtime.handleHttp({ method: req.method, path: '/' + rest.join('/'), search: url.searchParams, headers: req.headers, body });
        return sendJson(req, res, out.status, out.body);
      }
      return sendJson(req, res, 400, { message: 'Use a WebSocket at /realtime/v1/websocket' });
    } catch (err) {
      if (!(err instanceof HttpError)) console.error('[devstack] gateway error:', err);
      return sendError(req, res, err);
    }
  }

  server.on('request', (req, res) => {
    onRequest(req, res);
  });

  server.on('upgrade', (req, socket, head) => {
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n${JSON.stringify({ message: text })}`);
    };
    socket.on('error', () => socket.destroy());
    let url;
    try {
      url = new URL(req.url, 'http://gateway.invalid');
    } catch {
      return refuse(400, 'Bad Request');
    }
    if (url.pathname !== '/realtime/v1/websocket') return refuse(404, 'Not Found');
    let apiClaims;
    try {
      apiClaims = checkApiKey(req, url);
    } catch {
      return refuse(401, 'Unauthorized');
    }
    realtime.handleUpgrade(req, socket, head, apiClaims);
  });

  return {
    server,
    realtime,
    async listen(port = settings.gatewayPort) {
      await realtime.start();
      const bound = await listen(server, port, host);
      const backendUrl = `http://${host}:${bound}`;
      auth = createAuth({ pools, settings, issuer: `${backendUrl}/auth/v1` });
      this.port = bound;
      this.url = backendUrl;
      return bound;
    },
    get auth() {
      return auth || createAuth({ pools, settings, issuer: `http://${host}:${settings.gatewayPort}/auth/v1` });
    },
    async close() {
      await realtime.close();
      await new Promise((r) => {
        server.close(() => r());
        for (const s of sockets) s.destroy();
      });
    },
  };
}
