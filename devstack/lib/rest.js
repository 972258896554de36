// The PostgREST subset the pages' client uses. Names from the request are
// looked up in the schema cache and quoted; values travel as parameters.
import { asCaller } from './db.js';
import { HttpError, fromPgError, pgrstError } from './errors.js';

const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns']);
const OPERATORS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'LIKE', ilike: 'ILIKE', match: '~', imatch: '~*' };
// Operators that compare the column as text.
const TEXT_OPERATORS = new Set(['like', 'ilike', 'match', 'imatch']);
const OBJECT_MIME = 'application/vnd.pgrst.object+json';

function q(name) {
  return '"' + name.replace(/"/g, '""') + '"';
}

function parseError(what, text, details = null) {
  return pgrstError(400, 'PGRST100', `"failed to parse ${what} (${text})" (line 1, column 1)`, details);
}

function column(rel, name) {
  const col = rel.columns.get(name);
  if (!col) throw pgrstError(400, '42703', `column ${rel.name}.${name} does not exist`);
  return col;
}

export function parseSelect(rel, raw) {
  if (raw === undefined || raw.trim() === '' || raw.trim() === '*') return null; // all columns
  return raw.split(',').map((item) => {
    const m = /^\s*(?:([A-Za-z_][A-Za-z0-9_]*)\s*:\s*)?([A-Za-z_][A-Za-z0-9_]*|\*)\s*$/.exec(item);
    if (!m) throw parseError('select parameter', raw);
    if (m[2] === '*') {
      if (m[1]) throw parseError('select parameter', raw);
      return { all: true };
    }
    column(rel, m[2]);
    return { name: m[2], alias: m[1] || m[2] };
  });
}

function selectList(rel, items, source = '') {
  if (!items || items.some((i) => i.all)) {
    const extra = (items || []).filter((i) => !i.all && i.alias !== i.name);
    return [...[...rel.columns.keys()].map((c) => source + q(c)), ...extra.map((i) => `${source}${q(i.name)} AS ${q(i.alias)}`)].join(', ');
  }
  return items.map((i) => (i.alias === i.name ? source + q(i.name) : `${source}${q(i.name)} AS ${q(i.alias)}`)).join(', ');
}

// `in.(a,b,"c,d")`: values separated by commas, optionally double-quoted.
function parseList(text, raw) {
  if (!text.startsWith('(') || !text.endsWith(')')) throw parseError('filter', raw);
  const inner = text.slice(1, -1);
  if (inner.trim() === '') return [];
  const out = [];
  let i = 0;
  while (i <= inner.length) {
    if (inner[i] === '"') {
      let val = '';
      i++;
      while (i < inner.length && inner[i] !== '"') {
        if (inner[i] === '\\' && i + 1 < inner.length) i++;
        val += inner[i++];
      }
      if (inner[i] !== '"') throw parseError('filter', raw);
      i++;
      out.push(val);
      if (i < inner.length && inner[i] !== ',') throw parseError('filter', raw);
      i++;
    } else {
      const end = inner.indexOf(',', i);
      const val = end === -1 ? inner.slice(i) : inner.slice(i, end);
      out.push(val.trim());
      if (end === -1) break;
      i = end + 1;
    }
  }
  return out;
}

export function parseFilter(rel, key, raw, params) {
  const col = column(rel, key);
  let rest = raw;
  let negate = false;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot <= 0) throw parseError('filter', raw);
  const op = rest.slice(0, dot);
  const value = rest.slice(dot + 1);
  let sql;
  if (op in OPERATORS) {
    params.push(op === 'like' || op === 'ilike' ? value.replace(/\*/g, '%') : value);
    const lhs = TEXT_OPERATORS.has(op) ? `${q(col.name)}::text` : q(col.name);
    sql = `${lhs} ${OPERATORS[op]} $${params.length}`;
  } else if (op === 'in') {
    const values = parseList(value, raw);
    if (values.length === 0) sql = 'false';
    else {
      sql = `${q(col.name)} IN (${values.map((v) => { params.push(v); return `$${params.length}`; }).join(', ')})`;
    }
  } else if (op === 'is') {
    const word = { null: 'NULL', true: 'TRUE', false: 'FALSE', unknown: 'UNKNOWN' }[value.toLowerCase()];
    if (!word) throw parseError('filter', raw);
    sql = `${q(col.name)} IS ${word}`;
  } else {
    throw parseError('filter', raw);
  }
  return negate ? `NOT (${sql})` : sql;
}

export function parseOrder(rel, raw) {
  return raw.split(',').map((term) => {
    const parts = term.trim().split('.');
    if (!parts[0]) throw parseError('order', raw);
    column(rel, parts[0]);
    let dir = '';
    let nulls = '';
    for (const p of parts.slice(1)) {
      if (p === 'asc' || p === 'desc') {
        if (dir) throw parseError('order', raw);
        dir = p.toUpperCase();
      } else if (p === 'nullsfirst' || p === 'nullslast') {
        if (nulls) throw parseError('order', raw);
        nulls = p === 'nullsfirst' ? 'NULLS FIRST' : 'NULLS LAST';
      } else throw parseError('order', raw);
    }
    return [q(parts[0]), dir, nulls].filter(Boolean).join(' ');
  }).join(', ');
}

function parseCount(name, raw) {
  if (!/^\d{1,9}$/.test(raw)) throw parseError(name, raw);
  return Number(raw);
}

function parsePrefer(header) {
  const prefs = {};
  for (const item of String(header || '').split(',')) {
    const [k, v] = item.split('=').map((s) => s && s.trim());
    if (k) prefs[k] = v ?? true;
  }
  return prefs;
}

function parseBody(rel, text, columnsParam) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
  }
  const rows = Array.isArray(body) ? body : [body];
  if (!Array.isArray(body) && (body === null || typeof body !== 'object')) throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
  if (rows.some((r) => r === null || typeof r !== 'object' || Array.isArray(r))) {
    throw pgrstError(400, 'PGRST102', 'All object keys must match');
  }
  let names;
  if (columnsParam !== undefined) {
    names = columnsParam.split(',').map((c) => c.trim().replace(/^"(.*)"$/s, '$1'));
  } else {
    names = [...new Set(rows.flatMap((r) => Object.keys(r)))];
  }
  for (const name of names) {
    if (!rel.columns.has(name)) {
      throw pgrstError(400, 'PGRST204', `Could not find the '${name}' column of '${rel.name}' in the schema cache`);
    }
  }
  return { rows, names };
}

/** Parses a REST request into SQL. Exposed for the hostile-input tests. */
export function plan(schema, { method, table, search, headers, body }) {
  const rel = schema.relations.get(table);
  if (!rel) {
    throw pgrstError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
  }
  for (const h of ['accept-profile', 'content-profile']) {
    if (headers[h] !== undefined && headers[h] !== 'public') {
      throw pgrstError(406, 'PGRST106', 'The schema must be one of the following: public', null, null);
    }
  }
  const accept = String(headers.accept || '');
  const single = accept.includes(OBJECT_MIME);
  if (accept && !single && !/(application\/json|\*\/\*|application\/\*)/.test(accept)) {
    throw pgrstError(406, 'PGRST107', `None of these media types are available: ${accept}`);
  }
  const prefs = parsePrefer(headers.prefer);
  const params = [];
  const where = [];
  let select;
  let order = '';
  let limit = null;
  let offset = null;
  let onConflict = null;
  let columnsParam;
  for (const [key, value] of search) {
    switch (key) {
      case 'select': select = parseSelect(rel, value); break;
      case 'order': order = parseOrder(rel, value); break;
      case 'limit': limit = parseCount('limit', value); break;
      case 'offset': offset = parseCount('offset', value); break;
      case 'on_conflict':
        onConflict = value.split(',').map((c) => column(rel, c.trim()).name);
        break;
      case 'columns': columnsParam = value; break;
      default:
        if (key === 'or' || key === 'and' || key.includes('.')) throw parseError('filter', `${key}=${value}`, 'logic trees and embedded filters are not supported');
        where.push(parseFilter(rel, key, value, params));
    }
  }
  const table_ = `public.${q(rel.name)}`;
  const whereSql = where.length ? ` WHERE ${where.join(' AND ')}` : '';
  const representation = prefs.return === 'representation';
  const wrap = (source) =>
    `SELECT coalesce(json_agg(_r), '[]')::text AS body, count(*)::int AS n FROM (SELECT ${selectList(rel, select)} FROM ${source}) _r`;

  if (method === 'GET' || method === 'HEAD') {
    let inner = `${table_}${whereSql}`;
    if (order) inner += ` ORDER BY ${order}`;
    if (limit !== null) inner += ` LIMIT ${limit}`;
    if (offset !== null) inner += ` OFFSET ${offset}`;
    const countSql = prefs.count === 'exact' ? `SELECT count(*)::int AS total FROM ${table_}${whereSql}` : null;
    return { rel, single, kind: 'read', sql: wrap(`(SELECT * FROM ${inner}) _src`), params, countSql, offset: offset ?? 0 };
  }
  if (method === 'POST') {
    const { rows, names } = parseBody(rel, body, columnsParam);
    params.push(JSON.stringify(rows));
    const cols = names.map(q).join(', ');
    const source = names.length
      ? `INSERT INTO ${table_} (${cols}) SELECT ${cols} FROM json_populate_recordset(NULL::${table_}, $${params.length}::json)`
      : `INSERT INTO ${table_} SELECT FROM json_array_elements($${params.length}::json)`;
    let conflict = '';
    const resolution = prefs.resolution;
    if (resolution === 'merge-duplicates' || resolution === 'ignore-duplicates') {
      const target = onConflict || rel.primaryKey;
      if (!target.length) throw pgrstError(400, 'PGRST100', `there is no unique or exclusion constraint on ${rel.name} to upsert on`);
      const updates = names.map((n) => `${q(n)} = EXCLUDED.${q(n)}`).join(', ');
      conflict = ` ON CONFLICT (${target.map(q).join(', ')}) ` +
        (resolution === 'merge-duplicates' && updates ? `DO UPDATE SET ${updates}` : 'DO NOTHING');
    }
    const upsert = conflict !== '';
    if (!representation && !upsert) return { rel, single, kind: 'insert', sql: source, params, representation };
    const returning = representation ? `, ${table_}.*` : '';
    const sql = `WITH _ins AS (${source}${conflict} RETURNING (xmax = 0) AS _inserted${returning}) SELECT ` +
      (representation ? `(SELECT coalesce(json_agg(_r), '[]')::text FROM (SELECT ${selectList(rel, select)} FROM _ins) _r) AS body, ` : '') +
      `(SELECT count(*)::int FROM _ins) AS n, (SELECT coalesce(bool_or(_inserted), false) FROM _ins) AS inserted`;
    return { rel, single, kind: 'insert', sql, params, representation, upsert };
  }
  if (method === 'PATCH') {
    const { rows, names } = parseBody(rel, body, columnsParam);
    if (rows.length !== 1) throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
    if (!names.length) return { rel, single, kind: 'noop', params };
    params.push(JSON.stringify(rows[0]));
    const cols = names.map(q).join(', ');
    const source = `UPDATE ${table_} SET (${cols}) = (SELECT ${cols} FROM json_populate_record(NULL::${table_}, $${params.length}::json))${whereSql}`;
    if (!representation) return { rel, single, kind: 'write', sql: source, params };
    return { rel, single, kind: 'write', sql: `WITH _w AS (${source} RETURNING ${table_}.*) ${wrap('_w')}`, params, representation };
  }
  if (method === 'DELETE') {
    const source = `DELETE FROM ${table_}${whereSql}`;
    if (!representation) return { rel, single, kind: 'write', sql: source, params };
    return { rel, single, kind: 'write', sql: `WITH _w AS (${source} RETURNING ${table_}.*) ${wrap('_w')}`, params, representation };
  }
  throw pgrstError(405, 'PGRST117', `Unsupported HTTP method: ${method}`);
}

/**
 * asCaller with the settings of the caller's role (ALTER ROLE ... SET) in
 * force for the transaction, as PostgREST applies them to every request it
 * makes as that role: a statement time limit of the anon role holds here as
 * it does on the hosted service.
 */
function asRequest({ pools, schema }, caller, fn) {
  const settings = schema.roleSettings?.get(caller.role) ?? [];
  return asCaller(pools.api, caller, async (client) => {
    if (settings.length) {
      await client.query('SELECT set_config(s.name, s.value, true) FROM unnest($1::text[], $2::text[]) AS s(name, value)',
        [settings.map(([name]) => name), settings.map(([, value]) => value)]);
    }
    return fn(client);
  });
}

function singleError(n) {
  return pgrstError(406, 'PGRST116', 'Cannot coerce the result to a single JSON object', `The result contains ${n} rows`);
}

/** Answers one REST request: { status, headers, body } or throws HttpError. */
export async function handleRest({ pools, schema }, req, caller) {
  let p;
  try {
    p = plan(schema, req);
  } catch (err) {
    throw fromPgError(err, caller.role);
  }
  const json = { 'Content-Type': `${p.single ? OBJECT_MIME : 'application/json'}; charset=utf-8` };
  try {
    return await asRequest({ pools, schema }, caller, async (client) => {
      if (p.kind === 'noop') return { status: 204, headers: {}, body: '' };
      const res = await client.query(p.sql, p.params);
      if (p.kind === 'read') {
        const { body, n } = res.rows[0];
        if (p.single && n !== 1) throw singleError(n);
        const total = p.countSql ? (await client.query(p.countSql, p.params)).rows[0].total : '*';
        const range = n === 0 ? `*/${total}` : `${p.offset}-${p.offset + n - 1}/${total}`;
        return { status: 200, headers: { ...json, 'Content-Range': range }, body: p.single ? JSON.stringify(JSON.parse(body)[0]) : body };
      }
      let n;
      let body = '';
      let inserted = true;
      if (p.representation || p.upsert) {
        n = res.rows[0].n;
        inserted = res.rows[0].inserted;
        if (p.representation) body = res.rows[0].body;
      } else {
        n = res.rowCount;
      }
      if (p.single && n !== 1) {
        // Writes are undone when the caller asked for exactly one row and got another count.
        return { rollback: true, error: singleError(n) };
      }
      let status;
      if (p.kind === 'insert') status = p.upsert && !inserted ? 200 : 201;
      else status = p.representation ? 200 : 204;
      // Without a count preference PostgREST reports no count after a write.
      const headers = { 'Content-Range': '*/*' };
      if (p.representation) {
        Object.assign(headers, json);
        if (p.single) body = JSON.stringify(JSON.parse(body)[0]);
      }
      return { status, headers, body };
    }).then((out) => {
      if (out.error) throw out.error;
      return out;
    });
  } catch (err) {
    if (err instanceof HttpError) throw err;
    throw fromPgError(err, caller.role);
  }
}

/**
 * POST /rest/v1/rpc/<name> with the arguments as a JSON object, as PostgREST
 * calls a function of an exposed schema: found by its name and argument
 * names, run under the caller's role (EXECUTE grants decide who may),
 * answered with the function's value as JSON.
 */
export async function handleRpc({ pools, schema }, { method, name, headers, body }, caller) {
  for (const h of ['accept-profile', 'content-profile']) {
    if (headers[h] !== undefined && headers[h] !== 'public') {
      throw pgrstError(406, 'PGRST106', 'The schema must be one of the following: public', null, null);
    }
  }
  if (method !== 'POST') throw pgrstError(405, 'PGRST101', 'Only POST is supported for function calls here');
  let args;
  try {
    args = body.trim() === '' ? {} : JSON.parse(body);
  } catch {
    throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
  }
  if (args === null || typeof args !== 'object' || Array.isArray(args)) throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
  const given = Object.keys(args);
  const fn = (schema.functions.get(name) || []).find((f) =>
    given.every((k) => f.args.some((a) => a.name === k)) && f.args.every((a) => !a.required || given.includes(a.name)));
  if (!fn) {
    throw pgrstError(404, 'PGRST202', `Could not find the function public.${name}(${[...given].sort().join(', ')}) in the schema cache`,
      `Searched for the function public.${name} with parameters ${[...given].sort().join(', ') || 'none'}, but no matches were found in the schema cache.`);
  }
  const params = [];
  const list = fn.args.filter((a) => given.includes(a.name)).map((a) => {
    const v = args[a.name];
    params.push(v === null ? null : typeof v === 'object' ? JSON.stringify(v) : String(v));
    return `${q(a.name)} => $${params.length}::${a.type}`;
  });
  const call = `public.${q(fn.name)}(${list.join(', ')})`;
  const sql = fn.returnsSet
    ? `SELECT coalesce(json_agg(_r), '[]')::text AS body FROM ${call} _r`
    : fn.returns === 'void' ? `SELECT ${call}` : `SELECT to_jsonb(${call})::text AS body`;
  try {
    return await asRequest({ pools, schema }, caller, async (client) => {
      const res = await client.query(sql, params);
      if (fn.returns === 'void') return { status: 204, headers: {}, body: '' };
      return { status: 200, headers: { 'Content-Type': 'application/json; charset=utf-8' }, body: res.rows[0].body ?? 'null' };
    });
  } catch (err) {
    if (err instanceof HttpError) throw err;
    throw fromPgError(err, caller.role);
  }
}
