// What the public schema holds, read from the catalogue, and the settings of
// the request roles. Request text only ever selects among these names; it
// never becomes SQL itself.
export async function loadSchema(adminPool) {
  const { rows } = await adminPool.query(`
    SELECT c.relname AS rel, c.relkind AS kind, a.attname AS col, t.typname AS type
    FROM pg_class c
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
    JOIN pg_type t ON t.oid = a.atttypid
    WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'm', 'p')
    ORDER BY c.relname, a.attnum`);
  const relations = new Map();
  for (const r of rows) {
    if (!relations.has(r.rel)) relations.set(r.rel, { name: r.rel, kind: r.kind, columns: new Map() });
    relations.get(r.rel).columns.set(r.col, { name: r.col, type: r.type });
  }
  const pk = await adminPool.query(`
    SELECT c.relname AS rel, a.attname AS col
    FROM pg_index i
    JOIN pg_class c ON c.oid = i.indrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, pos) ON true
    JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum
    WHERE n.nspname = 'public' AND i.indisprimary
    ORDER BY c.relname, k.pos`);
  for (const rel of relations.values()) rel.primaryKey = [];
  for (const r of pk.rows) relations.get(r.rel)?.primaryKey.push(r.col);
  return { relations, functions: await loadFunctions(adminPool), roleSettings: await loadRoleSettings(adminPool) };
}

// The functions of public that REST can call (/rpc/<name>): plain functions
// with named input arguments only, as PostgREST finds them by name and
// argument names. Overloads are kept side by side.
async function loadFunctions(adminPool) {
  const { rows } = await adminPool.query(`
    SELECT p.proname AS name, p.proretset AS returns_set, format_type(p.prorettype, NULL) AS returns,
           coalesce(p.proargnames, '{}') AS arg_names, p.pronargdefaults AS defaults,
           array(SELECT format_type(t.oid, NULL) FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS t(oid, pos) ORDER BY t.pos) AS arg_types
    FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'public' AND p.prokind = 'f' AND p.proargmodes IS NULL
      AND p.prorettype NOT IN ('trigger'::regtype, 'event_trigger'::regtype)
    ORDER BY p.proname, p.oid`);
  const functions = new Map();
  for (const r of rows) {
    if (r.arg_types.length && r.arg_names.length !== r.arg_types.length) continue; // unnamed arguments
    const args = r.arg_types.map((type, i) => ({ name: r.arg_names[i], type, required: i < r.arg_types.length - r.defaults }));
    if (!functions.has(r.name)) functions.set(r.name, []);
    functions.get(r.name).push({ name: r.name, args, returns: r.returns, returnsSet: r.returns_set });
  }
  return functions;
}

// The settings of the request roles (ALTER ROLE ... SET, for every
// database: what PostgREST reads and applies), as [name, value] pairs per role.
async function loadRoleSettings(adminPool) {
  const { rows } = await adminPool.query(`
    SELECT rolname AS role, rolconfig AS config FROM pg_roles
    WHERE rolname IN ('anon', 'authenticated', 'service_role') AND rolconfig IS NOT NULL`);
  const settings = new Map();
  for (const { role, config } of rows) {
    settings.set(role, config.map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
  }
  return settings;
}
