// Who may read and write a private channel, asked of the project's row rules
// on realtime.messages the way the hosted service asks them: in one
// transaction that is rolled back, under the caller's role and claims, with
// realtime.topic() answering the channel's name. A probe row per extension,
// written past the rules, shows what the caller may read; an insert of its
// own under the rules shows what it may write. Nothing is kept.

const EXTENSIONS = ['broadcast', 'presence'];

export const NO_ACCESS = Object.freeze({
  broadcast: Object.freeze({ read: false, write: false }),
  presence: Object.freeze({ read: false, write: false }),
});

export const PUBLIC_ACCESS = Object.freeze({
  broadcast: Object.freeze({ read: true, write: true }),
  presence: Object.freeze({ read: true, write: true }),
});

/**
 * { broadcast: { read, write }, presence: { read, write } } for the caller
 * (role and claims of its token) on the channel `name` (the topic without
 * "realtime:"). Needs a superuser connection from `pool`.
 */
export async function channelAccess(pool, { role, claims }, name) {
  const client = await pool.connect();
  let broken = false;
  try {
    await client.query('BEGIN');
    const probes = [];
    for (const extension of EXTENSIONS) {
      const { rows } = await client.query(
        "INSERT INTO realtime.messages (topic, extension, event, payload, private) VALUES ($1, $2, 'access', '{}', true) RETURNING id",
        [name, extension]);
      probes.push({ extension, id: rows[0].id });
    }
    await client.query(`SET LOCAL ROLE ${client.escapeIdentifier(role)}`);
    await client.query(
      "SELECT set_config('request.jwt.claims', $1, true), set_config('realtime.topic', $2, true), set_config('request.headers', '{}', true)",
      [JSON.stringify(claims || {}), name]);
    const access = { broadcast: { read: false, write: false }, presence: { read: false, write: false } };
    const { rows: visible } = await client.query('SELECT extension FROM realtime.messages WHERE id = ANY($1::uuid[])', [probes.map((p) => p.id)]);
    for (const row of visible) access[row.extension].read = true;
    for (const extension of EXTENSIONS) {
      await client.query('SAVEPOINT write_probe');
      try {
        await client.query(
          "INSERT INTO realtime.messages (topic, extension, event, payload, private) VALUES ($1, $2, 'access', '{}', true)",
          [name, extension]);
        access[extension].write = true;
      } catch (err) {
        // Refused by the rules (or the grants): no writing.
        if (!['42501', '23514'].includes(err.code)) throw err;
      }
      await client.query('ROLLBACK TO SAVEPOINT write_probe');
    }
    return access;
  } finally {
    try {
      await client.query('ROLLBACK');
    } catch {
      broken = true;
    }
    client.release(broken);
  }
}
