// Small HTTP helpers shared by the gateway and the website.
import { HttpError } from './errors.js';

export const CORS_ALLOW_HEADERS = 'apikey, authorization, x-client-info, accept-profile, content-profile, content-type, prefer, x-supabase-api-version, x-retry-count, range, accept';
export const CORS_EXPOSE_HEADERS = 'Content-Range, Content-Location, Location, X-Supabase-Api-Version';

/** Any origin may call, as on the hosted service: the request's origin is echoed, else "*". */
export function corsHeaders(req) {
  const origin = req.headers.origin;
  return {
    'Access-Control-Allow-Origin': origin || '*',
    'Access-Control-Expose-Headers': CORS_EXPOSE_HEADERS,
    ...(origin ? { Vary: 'Origin' } : {}),
  };
}

export function preflight(req, res) {
  res.writeHead(204, {
    ...corsHeaders(req),
    'Access-Control-Allow-Methods': 'GET, POST, PATCH, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || CORS_ALLOW_HEADERS,
    'Access-Control-Max-Age': '3600',
  });
  res.end();
}

/** Reads the request body up to limit bytes; a larger body is an HttpError 413. */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (declared > limit) {
      reject(new HttpError(413, { message: 'Request size limit exceeded' }));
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
        reject(new HttpError(413, { message: 'Request size limit exceeded' }));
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

export function send(req, res, status, headers, body) {
  if (res.headersSent) return;
  const payload = body === undefined || body === null ? '' : body;
  res.writeHead(status, { ...corsHeaders(req), ...headers, 'Content-Length': Buffer.byteLength(payload) });
  res.end(req.method === 'HEAD' ? undefined : payload);
}

export function sendJson(req, res, status, value, headers = {}) {
  send(req, res, status, { 'Content-Type': 'application/json; charset=utf-8', ...headers }, JSON.stringify(value));
}

const DISCARD_LIMIT = 16 * 1024 * 1024;
const DISCARD_MS = 5000;

// After refusing a body, throw away what the client still sends instead of
// resetting the connection under it: a client that is still writing would
// see the reset, not the answer. One that goes on too long is cut off; once
// the body has ended the connection is whole again and the client may send
// its next request on it.
function discardRest(req) {
  if (req.complete) return;
  let discarded = 0;
  const cutOff = () => req.socket.destroy();
  const timer = setTimeout(cutOff, DISCARD_MS);
  timer.unref();
  const done = () => clearTimeout(timer);
  req.once('end', done);
  req.socket.once('close', done);
  req.on('data', (chunk) => {
    discarded += chunk.length;
    if (discarded > DISCARD_LIMIT) cutOff();
  });
  req.resume();
}

export function sendError(req, res, err) {
  if (err instanceof HttpError) {
    // No "Connection: close" here: the server would then close the socket
    // as soon as the answer is written, and a client still writing the body
    // would be reset before it reads the answer.
    if (err.status === 413) discardRest(req);
    sendJson(req, res, err.status, err.body, err.headers);
    return;
  }
  sendJson(req, res, 500, { code: 'internal', message: 'Internal server error' });
}

export function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}
