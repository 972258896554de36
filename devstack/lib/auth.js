// The auth server's subset: password and refresh grants, sign-up, the
// current user and sign-out. Passwords are checked by pgcrypto's bcrypt;
// refresh tokens are stored only as hashes and rotate on every use.
import { createHash, randomBytes } from 'node:crypto';
import { HttpError } from './errors.js';
import { sign, verify, JwtError } from './jwt.js';

export const API_VERSION = '2024-01-01';
// How long a rotated refresh token may still be used once, as the hosted auth server allows.
const REUSE_SECONDS = 10;
const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

function authError(status, code, message) {
  return new HttpError(status, { code, message }, { 'X-Supabase-Api-Version': API_VERSION });
}

const hashToken = (token) => createHash('sha256').update(token).digest('hex');

function userJson(u) {
  return {
    id: u.id,
    aud: u.aud,
    role: u.role,
    email: u.email,
    email_confirmed_at: u.email_confirmed_at,
    phone: '',
    confirmed_at: u.email_confirmed_at,
    last_sign_in_at: u.last_sign_in_at,
    app_metadata: u.raw_app_meta_data,
    user_metadata: u.raw_user_meta_data,
    identities: [],
    created_at: u.created_at,
    updated_at: u.updated_at,
    is_anonymous: false,
  };
}

const USER_COLS = 'id, aud, role, email, email_confirmed_at, last_sign_in_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at';

export function createAuth({ pools, settings, issuer }) {
  async function issue(client, user, sessionId) {
    const refresh = randomBytes(24).toString('base64url');
    await client.query('INSERT INTO auth.refresh_tokens (token_hash, session_id) VALUES ($1, $2)', [hashToken(refresh), sessionId]);
    const now = Math.floor(Date.now() / 1000);
    const exp = now + settings.tokenLifetime;
    const claims = {
      iss: issuer,
      sub: user.id,
      aud: 'authenticated',
      exp,
      iat: now,
      email: user.email,
      phone: '',
      app_metadata: user.raw_app_meta_data,
      user_metadata: user.raw_user_meta_data,
      role: 'authenticated',
      aal: 'aal1',
      amr: [{ method: 'password', timestamp: now }],
      session_id: sessionId,
      is_anonymous: false,
    };
    return {
      access_token: sign(claims, settings.jwtSecret),
      token_type: 'bearer',
      expires_in: settings.tokenLifetime,
      expires_at: exp,
      refresh_token: refresh,
      user: userJson(user),
    };
  }

  async function tx(fn) {
    const client = await pools.admin.connect();
    try {
      await client.query('BEGIN');
      const out = await fn(client);
      await client.query('COMMIT');
      return out;
    } catch (err) {
      await client.query('ROLLBACK').catch(() => {});
      throw err;
    } finally {
      client.release();
    }
  }

  async function newSession(client, user) {
    const { rows } = await client.query('INSERT INTO auth.sessions (user_id) VALUES ($1) RETURNING id', [user.id]);
    return issue(client, user, rows[0].id);
  }

  async function passwordGrant(body) {
    const email = typeof body.email === 'string' ? body.email.trim() : '';
    const password = typeof body.password === 'string' ? body.password : '';
    if (!email || !password) throw authError(400, 'validation_failed', 'missing email or phone');
    return tx(async (client) => {
      const { rows } = await client.query(
        `UPDATE auth.users SET last_sign_in_at = now()
         WHERE lower(email) = lower($1) AND encrypted_password = crypt($2, encrypted_password)
         RETURNING ${USER_COLS}`, [email, password]);
      if (rows.length !== 1) throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      return newSession(client, rows[0]);
    });
  }

  async function refreshGrant(body) {
    const token = typeof body.refresh_token === 'string' ? body.refresh_token : '';
    if (!token) throw authError(400, 'validation_failed', 'Refresh Token is required');
    const outcome = await tx(async (client) => {
      const { rows } = await client.query(
        `SELECT rt.id, rt.revoked, rt.session_id, rt.revoked_at > now() - make_interval(secs => $2) AS recent
         FROM auth.refresh_tokens rt WHERE rt.token_hash = $1 FOR UPDATE`, [hashToken(token), REUSE_SECONDS]);
      if (!rows.length) return { error: authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found') };
      if (rows[0].revoked && !rows[0].recent) {
        // A rotated token used again long after means it leaked or was copied: end the session.
        await client.query('DELETE FROM auth.sessions WHERE id = $1', [rows[0].session_id]);
        return { error: authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used') };
      }
      // Within the reuse interval a retried refresh (its answer lost, say, to a
      // page unload) succeeds; every other token of the session is retired.
      await client.query('UPDATE auth.refresh_tokens SET revoked = true, revoked_at = coalesce(revoked_at, now()) WHERE session_id = $1 AND NOT revoked', [rows[0].session_id]);
      await client.query('UPDATE auth.refresh_tokens SET revoked = true, revoked_at = coalesce(revoked_at, now()) WHERE id = $1', [rows[0].id]);
      await client.query('UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1', [rows[0].session_id]);
      const user = await client.query(
        `SELECT ${USER_COLS.split(', ').map((c) => 'u.' + c).join(', ')} FROM auth.users u JOIN auth.sessions s ON s.user_id = u.id WHERE s.id = $1`,
        [rows[0].session_id]);
      if (!user.rows.length) return { error: authError(400, 'session_expired', 'Invalid Refresh Token: Session Expired') };
      return { session: await issue(client, user.rows[0], rows[0].session_id) };
    });
    if (outcome.error) throw outcome.error;
    return outcome.session;
  }

  async function createAccount({ email, password, displayName }) {
    email = typeof email === 'string' ? email.trim() : '';
    if (!EMAIL_RE.test(email) || email.length > 254) throw authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    if (typeof password !== 'string' || password.length < 6) throw authError(422, 'weak_password', 'Password should be at least 6 characters.');
    if (password.length > 72) throw authError(422, 'weak_password', 'Password cannot be longer than 72 characters');
    const meta = {};
    if (typeof displayName === 'string' && displayName.trim()) meta.display_name = displayName.trim().slice(0, 40);
    return tx(async (client) => {
      const exists = await client.query('SELECT 1 FROM auth.users WHERE lower(email) = lower($1)', [email]);
      if (exists.rows.length) throw authError(422, 'user_already_exists', 'User already registered');
      const { rows } = await client.query(
        `INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data, last_sign_in_at)
         VALUES ($1, crypt($2, gen_salt('bf', 10)), $3, now()) RETURNING ${USER_COLS}`, [email, password, meta]);
      return newSession(client, rows[0]);
    });
  }

  function bearerClaims(headers) {
    const m = /^Bearer\s+(\S+)$/i.exec(headers.authorization || '');
    if (!m) throw authError(401, 'no_authorization', 'This endpoint requires a Bearer token');
    let claims;
    try {
      claims = verify(m[1], settings.jwtSecret);
    } catch (err) {
      const why = err instanceof JwtError && err.reason === 'expired' ? 'token is expired' : 'unable to parse or verify signature';
      throw authError(403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${why}`);
    }
    if (typeof claims.sub !== 'string' || !claims.sub) throw authError(403, 'bad_jwt', 'invalid claim: missing sub claim');
    return claims;
  }

  async function currentUser(headers) {
    const claims = bearerClaims(headers);
    const { rows } = await pools.admin.query(
      `SELECT ${USER_COLS.split(', ').map((c) => 'u.' + c).join(', ')} FROM auth.users u
       WHERE u.id::text = $1 AND EXISTS (SELECT 1 FROM auth.sessions s WHERE s.id::text = $2 AND s.user_id = u.id)`,
      [claims.sub, String(claims.session_id || '')]);
    if (!rows.length) throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    return userJson(rows[0]);
  }

  async function logout(headers, scope) {
    const claims = bearerClaims(headers);
    const sid = String(claims.session_id || '');
    if (scope === 'global') await pools.admin.query('DELETE FROM auth.sessions WHERE user_id::text = $1', [claims.sub]);
    else if (scope === 'local') await pools.admin.query('DELETE FROM auth.sessions WHERE id::text = $1', [sid]);
    else if (scope === 'others') await pools.admin.query('DELETE FROM auth.sessions WHERE user_id::text = $1 AND id::text <> $2', [claims.sub, sid]);
    else throw authError(400, 'validation_failed', 'Parameter scope must be one of global, local, others');
  }

  /** Answers one request under /auth/v1: { status, headers, body }. */
  async function handle({ method, path, search, headers, body }) {
    const ok = (status, value) => ({
      status,
      headers: { 'Content-Type': 'application/json', 'X-Supabase-Api-Version': API_VERSION },
      body: value === undefined ? '' : JSON.stringify(value),
    });
    const parsed = () => {
      if (!body) return {};
      try {
        const v = JSON.parse(body);
        if (v && typeof v === 'object' && !Array.isArray(v)) return v;
      } catch {
        // fall through
      }
      throw authError(400, 'bad_json', 'Could not parse request body as JSON');
    };
    const route = `${method} ${path}`;
    switch (route) {
      case 'POST /token': {
        const grant = search.get('grant_type');
        if (grant === 'password') return ok(200, await passwordGrant(parsed()));
        if (grant === 'refresh_token') return ok(200, await refreshGrant(parsed()));
        throw authError(400, 'unsupported_grant_type', 'unsupported_grant_type');
      }
      case 'POST /signup': {
        const b = parsed();
        return ok(200, await createAccount({ email: b.email, password: b.password, displayName: b.data?.display_name }));
      }
      case 'GET /user':
        return ok(200, await currentUser(headers));
      case 'POST /logout':
        await logout(headers, search.get('scope') || 'global');
        return { status: 204, headers: { 'X-Supabase-Api-Version': API_VERSION }, body: '' };
      case 'GET /health':
        return ok(200, { version: 'devstack', name: 'GoTrue', description: 'Orvane local auth stand-in' });
      case 'GET /settings':
        return ok(200, { external: { email: true }, disable_signup: false, mailer_autoconfirm: true });
      default:
        throw authError(404, 'not_found', 'Not found');
    }
  }

  return { handle, createAccount };
}
