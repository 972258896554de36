// Error bodies in the shapes the client library expects from each server.

export class HttpError extends Error {
  constructor(status, body, headers = {}) {
    super(body && (body.message || body.msg) ? body.message || body.msg : `HTTP ${status}`);
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

/** A PostgREST-style error: {code, details, hint, message}. */
export function pgrstError(status, code, message, details = null, hint = null) {
  return new HttpError(status, { code, details, hint, message });
}

// PostgREST's mapping from SQLSTATE to HTTP status: exact codes first, then
// classes; an error of any other class is the client's (400).
const EXACT = {
  '23503': 409, '23505': 409, '25006': 405, '42883': 404, '42P01': 404, '42P17': 500,
  P0001: 400, '53400': 500, '57P01': 503,
};
const CLASSES = {
  '08': 503, '09': 500, '0L': 403, '0P': 403, '25': 500, '28': 403, '2D': 500, '38': 500, '39': 500, '3B': 500,
  '40': 500, '53': 503, '54': 500, '55': 500, '57': 500, '58': 500, F0: 500, HV: 500, P0: 500, XX: 500,
};

export function statusOf(code, role) {
  if (code === '42501') return role === 'anon' ? 401 : 403;
  if (EXACT[code]) return EXACT[code];
  // RAISE ... USING ERRCODE = 'PT404' answers with that status.
  const custom = /^PT([1-5]\d\d)$/.exec(code);
  if (custom) return Number(custom[1]);
  return CLASSES[code.slice(0, 2)] ?? 400;
}

export function fromPgError(err, role) {
  if (err instanceof HttpError) return err;
  if (!err || typeof err.code !== 'string' || !/^[0-9A-Z]{5}$/.test(err.code)) {
    return pgrstError(500, 'PGRST000', 'Database connection error. Retrying the connection.', err ? String(err.message) : null);
  }
  return pgrstError(statusOf(err.code, role), err.code, err.message, err.detail ?? null, err.hint ?? null);
}
