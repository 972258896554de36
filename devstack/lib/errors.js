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

// PostgREST's mapping from SQLSTATE to HTTP status, for the classes that can
// occur here.
function statusOf(code, role) {
  if (code === '42501') return role === 'anon' ? 401 : 403;
  if (code === '23503' || code === '23505') return 409;
  if (code === '42883' || code === '42P01') return 404;
  if (code === 'P0001') return 400;
  if (code === '25006') return 405;
  if (code.startsWith('08') || code.startsWith('53') || code === '57P01') return 503;
  if (code.startsWith('54')) return 413;
  if (code.startsWith('22') || code.startsWith('23') || code.startsWith('42')) return 400;
  return 500;
}

export function fromPgError(err, role) {
  if (err instanceof HttpError) return err;
  if (!err || typeof err.code !== 'string' || !/^[0-9A-Z]{5}$/.test(err.code)) {
    return pgrstError(500, 'PGRST000', 'Database connection error. Retrying the connection.', err ? String(err.message) : null);
  }
  return pgrstError(statusOf(err.code, role), err.code, err.message, err.detail ?? null, err.hint ?? null);
}
