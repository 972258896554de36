// The auth server's subset: password and refresh grants, sign-up, email
// confirmation, the current user and sign-out. Passwords are checked by
// pgcrypto's bcrypt; refresh tokens are stored only as hashes and rotate on
// every use.
import { createCipheriv, createDecipheriv, createHash, randomBytes, randomUUID } from 'node:crypto';
import { HttpError } from './errors.js';
import { sign, verify, JwtError } from './jwt.js';

export const API_VERSION = '2024-01-01';
// How long any rotated refresh token of a session may still be swapped for a
// new one, as the hosted auth server allows. The token right before the
// current one is accepted at any time (see refreshGrant).
const REUSE_SECONDS = 10;
const EMAIL_RE = /^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$/;

function authError(status, code, message) {
  return new HttpError(status, { code, message }, { 'X-Supabase-Api-Version': API_VERSION });
}

const hashToken = (token) => createHash('sha256').update(token).digest('hex');

// A rotated token keeps its successor sealed under a key only the rotated
// token yields, so the database alone reveals no usable token.
const successorKey = (token) => createHash('sha256').update(`successor-key:${token}`).digest();

function seal(successor, token) {
  const iv = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', successorKey(token), iv);
  const body = Buffer.concat([cipher.update(successor, 'utf8'), cipher.final()]);
  return Buffer.concat([iv, cipher.getAuthTag(), body]).toString('base64url');
}

function unseal(sealed, token) {
  const raw = Buffer.from(sealed, 'base64url');
  const decipher = createDecipheriv('aes-256-gcm', successorKey(token), raw.subarray(0, 12));
  decipher.setAuthTag(raw.subarray(12, 28));
  return Buffer.concat([decipher.update(raw.subarray(28)), decipher.final()]).toString('utf8');
}

function userJson(u) {
  return {
    id: u.id,
    aud: u.aud,
    role: u.role,
    email: u.email,
    email_confirmed_at: u.email_confirmed_at ?? undefined,
    phone: '',
    confirmed_at: u.email_confirmed_at ?? undefined,
    confirmation_sent_at: u.confirmation_sent_at ?? undefined,
    last_sign_in_at: u.last_sign_in_at,
    app_metadata: u.raw_app_meta_data,
    user_metadata: u.raw_user_meta_data,
    identities: [],
    created_at: u.created_at,
    updated_at: u.updated_at,
    is_anonymous: false,
  };
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

const USER_COLS = 'id, aud, role, email, email_confirmed_at, confirmation_sent_at, last_sign_in_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at';

export function createAuth({ pools, settings, issuer, log = (text) => console.log(text) }) {
  async function newRefreshToken(client, sessionId, parent = null) {
    const refresh = randomBytes(24).toString('base64url');
    const { rows } = await client.query('INSERT INTO auth.refresh_tokens (token_hash, session_id, parent_id) VALUES ($1, $2, $3) RETURNING id',
      [hashToken(refresh), sessionId, parent ? parent.id : null]);
    if (parent) {
      await client.query('UPDATE auth.refresh_tokens SET revoked = true, revoked_at = coalesce(revoked_at, now()), successor_sealed = $2 WHERE id = $1',
        [parent.id, seal(refresh, parent.token)]);
    }
    return { refresh, id: rows[0].id };
  }

  async function issue(client, user, sessionId, parent = null, existingRefresh = null) {
    const refresh = existingRefresh ?? (await newRefreshToken(client, sessionId, parent)).refresh;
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
    const outcome = await tx(async (client) => {
      const { rows } = await client.query(
        `SELECT id, email_confirmed_at FROM auth.users
         WHERE lower(email) = lower($1) AND encrypted_password = extensions.crypt($2, encrypted_password)`, [email, password]);
      if (rows.length !== 1) return { error: authError(400, 'invalid_credentials', 'Invalid login credentials') };
      // As on the hosted service, only a right password learns that the address is unconfirmed.
      if (!rows[0].email_confirmed_at) return { error: authError(400, 'email_not_confirmed', 'Email not confirmed') };
      const user = await client.query(`UPDATE auth.users SET last_sign_in_at = now() WHERE id = $1 RETURNING ${USER_COLS}`, [rows[0].id]);
      return { session: await newSession(client, user.rows[0]) };
    });
    if (outcome.error) throw outcome.error;
    return outcome.session;
  }

  async function refreshGrant(body) {
    const token = typeof body.refresh_token === 'string' ? body.refresh_token : '';
    if (!token) throw authError(400, 'validation_failed', 'Refresh Token is required');
    const outcome = await tx(async (client) => {
      const { rows } = await client.query(
        `SELECT rt.id, rt.revoked, rt.session_id, rt.successor_sealed,
                rt.revoked_at > now() - make_interval(secs => $2) AS recent
         FROM auth.refresh_tokens rt WHERE rt.token_hash = $1 FOR UPDATE`, [hashToken(token), REUSE_SECONDS]);
      if (!rows.length) return { error: authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found') };
      const presented = { ...rows[0], token };
      const user = await client.query(
        `SELECT ${USER_COLS.split(', ').map((c) => 'u.' + c).join(', ')} FROM auth.users u JOIN auth.sessions s ON s.user_id = u.id WHERE s.id = $1`,
        [presented.session_id]);
      if (!user.rows.length) return { error: authError(400, 'session_expired', 'Invalid Refresh Token: Session Expired') };
      if (!presented.revoked) {
        await client.query('UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1', [presented.session_id]);
        return { session: await issue(client, user.rows[0], presented.session_id, presented) };
      }
      // The token right before the current one: a refresh whose answer never
      // got stored (a page unloaded, a network cut). Its holder gets the
      // current session back, and nothing is revoked.
      const active = await client.query(
        'SELECT id, parent_id FROM auth.refresh_tokens WHERE session_id = $1 AND NOT revoked ORDER BY id DESC LIMIT 1', [presented.session_id]);
      if (active.rows.length && String(active.rows[0].parent_id) === String(presented.id) && presented.successor_sealed) {
        const current = unseal(presented.successor_sealed, token);
        await client.query('UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1', [presented.session_id]);
        return { session: await issue(client, user.rows[0], presented.session_id, null, current) };
      }
      if (presented.recent) {
        // Shortly after rotation any older token still swaps (concurrent refreshes).
        await client.query('UPDATE auth.refresh_tokens SET revoked = true, revoked_at = now() WHERE session_id = $1 AND NOT revoked', [presented.session_id]);
        await client.query('UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1', [presented.session_id]);
        return { session: await issue(client, user.rows[0], presented.session_id, presented) };
      }
      // An older token used long after means it leaked or was copied: every
      // refresh token of the session goes; its access tokens run out.
      await client.query('DELETE FROM auth.refresh_tokens WHERE session_id = $1', [presented.session_id]);
      return { error: authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used') };
    });
    if (outcome.error) throw outcome.error;
    return outcome.session;
  }

  /**
   * Makes an account with the user metadata `data`. A confirmed one signs
   * in at once and gets a session; an unconfirmed one gets a confirmation
   * link (kept in devstack.mail and logged, since no mail is sent; not with
   * `mail: false`, as the admin API makes one) and answers only the user.
   */
  async function createAccount({ email, password, data, confirmed = true, mail = true, confirmBaseUrl = issuer }) {
    email = typeof email === 'string' ? email.trim() : '';
    if (!EMAIL_RE.test(email) || email.length > 254) throw authError(400, 'validation_failed', 'Unable to validate email address: invalid format');
    if (typeof password !== 'string' || password.length < 6) throw authError(422, 'weak_password', 'Password should be at least 6 characters.');
    if (password.length > 72) throw authError(422, 'weak_password', 'Password cannot be longer than 72 characters');
    // The user metadata is stored as sent, as the hosted server stores it:
    // what becomes of a display name in it is the database's rule.
    const meta = data && typeof data === 'object' && !Array.isArray(data) ? data : {};
    return tx(async (client) => {
      const exists = await client.query(`SELECT ${USER_COLS} FROM auth.users WHERE lower(email) = lower($1) FOR UPDATE`, [email]);
      if (exists.rows.length && (confirmed || !mail)) throw authError(422, 'user_already_exists', 'User already registered');
      if (exists.rows.length) {
        const known = exists.rows[0];
        // With confirmation on the hosted server does not tell whether an
        // address has an account: a confirmed one gets a made-up user (no
        // identities, no mail), an unconfirmed one its link again.
        if (known.email_confirmed_at) {
          const now = new Date().toISOString();
          return userJson({ ...known, id: randomUUID(), email_confirmed_at: null, confirmation_sent_at: now, last_sign_in_at: null,
            raw_user_meta_data: {}, created_at: now, updated_at: now });
        }
        return userJson(await mailLink(client, known, confirmBaseUrl));
      }
      if (confirmed) {
        const { rows } = await client.query(
          `INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data, last_sign_in_at)
           VALUES ($1, extensions.crypt($2, extensions.gen_salt('bf', 10)), now(), $3, now()) RETURNING ${USER_COLS}`, [email, password, meta]);
        return newSession(client, rows[0]);
      }
      const { rows } = await client.query(
        `INSERT INTO auth.users (email, encrypted_password, raw_user_meta_data)
         VALUES ($1, extensions.crypt($2, extensions.gen_salt('bf', 10)), $3) RETURNING ${USER_COLS}`,
        [email, password, meta]);
      return userJson(mail ? await mailLink(client, rows[0], confirmBaseUrl) : rows[0]);
    });
  }

  async function mailLink(client, user, confirmBaseUrl) {
    const token = randomBytes(24).toString('base64url');
    const { rows } = await client.query(
      `UPDATE auth.users SET confirmation_token = $2, confirmation_sent_at = now() WHERE id = $1 RETURNING ${USER_COLS}`,
      [user.id, hashToken(token)]);
    const link = `${confirmBaseUrl}/verify?token=${token}&type=signup`;
    await client.query('INSERT INTO devstack.mail (recipient, subject, link) VALUES ($1, $2, $3)', [user.email, 'Confirm your signup', link]);
    log(`[devstack] mail to ${user.email}: confirm the account at ${link}`);
    return rows[0];
  }

  /** The service key's user administration, as far as the deployment check uses it. */
  function requireServiceRole(headers) {
    const m = /^Bearer\s+(\S+)$/i.exec(headers.authorization || '');
    let claims = null;
    try {
      claims = m ? verify(m[1], settings.jwtSecret) : null;
    } catch {
      // answered below
    }
    if (!claims || claims.role !== 'service_role') throw authError(403, 'not_admin', 'User not allowed');
  }

  async function adminCreateUser(body) {
    const user = await createAccount({ email: body.email, password: body.password, data: body.user_metadata,
      confirmed: body.email_confirm === true, mail: false });
    // A confirmed account made here gets no session; the caller signs in.
    if (user.access_token) {
      await pools.admin.query('DELETE FROM auth.sessions WHERE user_id = $1', [user.user.id]);
      return user.user;
    }
    return user;
  }

  async function adminGetUser(id) {
    const { rows } = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(id)
      ? await pools.admin.query(`SELECT ${USER_COLS} FROM auth.users WHERE id = $1`, [id]) : { rows: [] };
    if (!rows.length) throw authError(404, 'user_not_found', 'User not found');
    return userJson(rows[0]);
  }

  async function adminDeleteUser(id) {
    if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(id)) throw authError(404, 'user_not_found', 'User not found');
    const { rows } = await pools.admin.query('DELETE FROM auth.users WHERE id = $1 RETURNING id', [id]);
    if (!rows.length) throw authError(404, 'user_not_found', 'User not found');
  }

  /** The confirmation link: confirms the address once; an unknown or used token is refused. */
  async function confirmEmail(search) {
    const token = search.get('token') || '';
    const type = search.get('type') || '';
    if (type !== 'signup' && type !== 'email') throw authError(400, 'validation_failed', 'Verify requires a verification type');
    const { rows } = await pools.admin.query(
      `UPDATE auth.users SET email_confirmed_at = now(), confirmation_token = NULL, updated_at = now()
       WHERE confirmation_token = $1 AND email_confirmed_at IS NULL RETURNING email`, [hashToken(token)]);
    if (!rows.length) throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
    return rows[0].email;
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
        return ok(200, await createAccount({ email: b.email, password: b.password, data: b.data, confirmed: !settings.confirmEmail }));
      }
      case 'POST /admin/users':
        requireServiceRole(headers);
        return ok(200, await adminCreateUser(parsed()));
      case 'GET /user':
        return ok(200, await currentUser(headers));
      case 'POST /logout':
        await logout(headers, search.get('scope') || 'global');
        return { status: 204, headers: { 'X-Supabase-Api-Version': API_VERSION }, body: '' };
      case 'GET /verify': {
        const email = await confirmEmail(search);
        return {
          status: 200,
          headers: { 'Content-Type': 'text/html; charset=utf-8', 'X-Supabase-Api-Version': API_VERSION },
          body: `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Email confirmed</title></head>` +
            `<body><p>${escapeHtml(email)} is confirmed. You can now sign in on the Orvane overlay.</p></body></html>`,
        };
      }
      case 'GET /health':
        return ok(200, { version: 'devstack', name: 'GoTrue', description: 'Orvane local auth stand-in' });
      case 'GET /settings':
        return ok(200, { external: { email: true }, disable_signup: false, mailer_autoconfirm: !settings.confirmEmail });
      default:
        if (method === 'GET' && path.startsWith('/admin/users/')) {
          requireServiceRole(headers);
          return ok(200, await adminGetUser(path.slice('/admin/users/'.length)));
        }
        if (method === 'DELETE' && path.startsWith('/admin/users/')) {
          requireServiceRole(headers);
          await adminDeleteUser(path.slice('/admin/users/'.length));
          return ok(200, {});
        }
        throw authError(404, 'not_found', 'Not found');
    }
  }

  return { handle, createAccount, confirmEmail };
}
