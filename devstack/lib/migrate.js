// Applies the SQL files of migrations/ in name order, then seed/ once, each in
// its own transaction, recording what ran so a restart applies only new files.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import pg from 'pg';

const HERE = new URL('..', import.meta.url).pathname;

async function applyDir(client, dir, kind, settings) {
  const files = readdirSync(join(HERE, dir)).filter((f) => f.endsWith('.sql')).sort();
  const done = new Set((await client.query('SELECT name FROM devstack.applied WHERE kind = $1', [kind])).rows.map((r) => r.name));
  const applied = [];
  for (const file of files) {
    if (done.has(file)) continue;
    const sql = readFileSync(join(HERE, dir, file), 'utf8');
    await client.query('BEGIN');
    try {
      // Settings the SQL needs (passwords, the global channel id) arrive as
      // session settings, never spliced into the SQL text.
      await client.query("SELECT set_config('devstack.pg_password', $1, true), set_config('devstack.demo_password', $2, true), set_config('devstack.global_channel_id', $3, true)",
        [settings.pgPassword, settings.demoPassword, settings.globalChannelId]);
      await client.query(sql);
      await client.query('INSERT INTO devstack.applied (kind, name) VALUES ($1, $2)', [kind, file]);
      await client.query('COMMIT');
    } catch (err) {
      await client.query('ROLLBACK');
      err.message = `${dir}/${file}: ${err.message}`;
      throw err;
    }
    applied.push(`${dir}/${file}`);
  }
  return applied;
}

export async function migrate(pgUrl, settings, { seed = true } = {}) {
  const client = new pg.Client({ connectionString: pgUrl });
  await client.connect();
  try {
    await client.query('CREATE SCHEMA IF NOT EXISTS devstack; CREATE TABLE IF NOT EXISTS devstack.applied (kind text NOT NULL, name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (kind, name))');
    const applied = await applyDir(client, 'migrations', 'migration', settings);
    if (seed) applied.push(...(await applyDir(client, 'seed', 'seed', settings)));
    return applied;
  } finally {
    await client.end();
  }
}
