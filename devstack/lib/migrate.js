// Builds the database in three layers, each file in its own transaction and
// recorded so a restart applies only new files:
//   platform/             what a new hosted project already has (devstack's own)
//   ../supabase/migrations the project's SQL, exactly as a hosted project gets it
//   seed/                 demo data (devstack only)
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import pg from 'pg';

const HERE = new URL('..', import.meta.url).pathname;

export const LAYERS = [
  { kind: 'platform', dir: join(HERE, 'platform'), label: 'platform' },
  { kind: 'supabase', dir: join(HERE, '..', 'supabase', 'migrations'), label: 'supabase/migrations' },
  { kind: 'seed', dir: join(HERE, 'seed'), label: 'seed' },
];

export function sqlFiles(dir) {
  return readdirSync(dir).filter((f) => f.endsWith('.sql')).sort();
}

/**
 * Applies the files of one layer that are not recorded yet. The project's
 * migrations run as the owner role (on the hosted service a role without
 * superuser rights); the platform and the seed run as the superuser.
 */
async function applyLayer(client, layer, settings, ownerRole) {
  const done = new Set((await client.query('SELECT name FROM devstack.applied WHERE kind = $1', [layer.kind])).rows.map((r) => r.name));
  const applied = [];
  for (const file of sqlFiles(layer.dir)) {
    if (done.has(file)) continue;
    const sql = readFileSync(join(layer.dir, file), 'utf8');
    await client.query('BEGIN');
    try {
      // Settings the SQL needs (passwords, the owner role) arrive as session
      // settings, never spliced into the SQL text.
      await client.query(
        "SELECT set_config('devstack.pg_password', $1, true), set_config('devstack.demo_password', $2, true), set_config('devstack.owner_role', $3, true)",
        [settings.pgPassword, settings.demoPassword, ownerRole]);
      if (layer.kind === 'supabase') await client.query(`SET LOCAL ROLE ${client.escapeIdentifier(ownerRole)}`);
      await client.query(sql);
      await client.query('RESET ROLE');
      await client.query('INSERT INTO devstack.applied (kind, name) VALUES ($1, $2)', [layer.kind, file]);
      await client.query('COMMIT');
    } catch (err) {
      await client.query('ROLLBACK');
      err.message = `${layer.label}/${file}: ${err.message}`;
      throw err;
    }
    applied.push(`${layer.label}/${file}`);
  }
  return applied;
}

/**
 * Applies the layers to the database of pgUrl (a superuser connection).
 * ownerRole: the role that applies the project's migrations (default the
 * connecting superuser).
 */
export async function migrate(pgUrl, settings, { seed = true, ownerRole } = {}) {
  const client = new pg.Client({ connectionString: pgUrl });
  await client.connect();
  try {
    await client.query('SET client_min_messages = warning');
    await client.query('CREATE SCHEMA IF NOT EXISTS devstack; CREATE TABLE IF NOT EXISTS devstack.applied (kind text NOT NULL, name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (kind, name))');
    const owner = ownerRole || (await client.query('SELECT current_user AS u')).rows[0].u;
    const applied = [];
    for (const layer of LAYERS) {
      if (layer.kind === 'seed' && !seed) continue;
      applied.push(...(await applyLayer(client, layer, settings, owner)));
    }
    return applied;
  } finally {
    await client.end();
  }
}

/** True when the database was built by the layout before these layers (its SQL lived in devstack/migrations). */
export async function isOldLayout(pgUrl) {
  const client = new pg.Client({ connectionString: pgUrl });
  await client.connect();
  try {
    const { rows } = await client.query(
      "SELECT to_regclass('devstack.applied') IS NOT NULL AS has_table");
    if (!rows[0].has_table) return false;
    const old = await client.query("SELECT 1 FROM devstack.applied WHERE kind = 'migration' LIMIT 1");
    return old.rows.length > 0;
  } finally {
    await client.end();
  }
}

/** The character-type locale of the database of pgUrl (lower(), regular expressions). */
export async function databaseLocale(pgUrl) {
  const client = new pg.Client({ connectionString: pgUrl });
  await client.connect();
  try {
    const { rows } = await client.query('SELECT datctype FROM pg_database WHERE datname = current_database()');
    return rows[0].datctype;
  } finally {
    await client.end();
  }
}
