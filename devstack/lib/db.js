// Database access for the servers: one pool logged in as authenticator for
// everything done on behalf of a caller (switched to the caller's role per
// transaction), one superuser pool for the auth server's own tables and the
// schema cache.
import pg from 'pg';
import { authenticatorUrl, superuserUrl } from './config.js';

export const REQUEST_ROLES = new Set(['anon', 'authenticated', 'service_role']);

export function createPools(settings) {
  const api = new pg.Pool({ connectionString: settings.authenticatorUrl || authenticatorUrl(settings), max: 8 });
  const admin = new pg.Pool({ connectionString: settings.pgUrl || superuserUrl(settings), max: 4 });
  // An idle client that loses its server must not take the process down.
  api.on('error', () => {});
  admin.on('error', () => {});
  return {
    api,
    admin,
    async end() {
      await Promise.allSettled([api.end(), admin.end()]);
    },
  };
}

/**
 * Runs fn(client) in one transaction under the caller's role and claims, the
 * way PostgREST does: role via SET LOCAL ROLE, claims and request facts as
 * transaction-local settings. fn may return { rollback: true, ... } to undo
 * its writes while still answering.
 */
export async function asCaller(pool, caller, fn) {
  if (!REQUEST_ROLES.has(caller.role)) throw new TypeError(`not a request role: ${caller.role}`);
  const client = await pool.connect();
  let broken = false;
  try {
    await client.query('BEGIN');
    await client.query(`SET LOCAL ROLE ${client.escapeIdentifier(caller.role)}`);
    await client.query(
      "SELECT set_config('request.jwt.claims', $1, true), set_config('request.method', $2, true), set_config('request.path', $3, true), set_config('request.headers', $4, true)",
      [JSON.stringify(caller.claims || {}), caller.method || '', caller.path || '', JSON.stringify(caller.headers || {})],
    );
    const out = await fn(client);
    await client.query(out && out.rollback ? 'ROLLBACK' : 'COMMIT');
    return out;
  } catch (err) {
    try {
      await client.query('ROLLBACK');
    } catch {
      broken = true;
    }
    throw err;
  } finally {
    client.release(broken);
  }
}
