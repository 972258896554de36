-- The hosted realtime server reads committed changes from the write-ahead
-- log. Here each insert into a table of the publication notifies the
-- stand-in's realtime server instead, which then reads the row again under
-- every subscriber's own role and claims. The triggers follow the
-- publication: adding or dropping a table there adds or drops its trigger.
CREATE SCHEMA devstack_realtime;

CREATE FUNCTION devstack_realtime.notify_change() RETURNS trigger
LANGUAGE plpgsql SET search_path = '' AS $$
DECLARE
  row_json jsonb := to_jsonb(NEW);
  key jsonb := '{}';
  col text;
BEGIN
  FOREACH col IN ARRAY TG_ARGV LOOP
    key := key || jsonb_build_object(col, row_json -> col);
  END LOOP;
  PERFORM pg_notify('devstack_changes', json_build_object(
    'schema', TG_TABLE_SCHEMA,
    'table', TG_TABLE_NAME,
    'type', TG_OP,
    'key', key,
    'commit_timestamp', to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
  )::text);
  RETURN NULL;
END $$;

CREATE FUNCTION devstack_realtime.sync_triggers() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  t record;
  key_cols text[];
BEGIN
  FOR t IN
    SELECT c.oid, n.nspname, c.relname
    FROM pg_trigger tg JOIN pg_class c ON c.oid = tg.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE tg.tgname = 'devstack_realtime_changes'
      AND NOT EXISTS (SELECT 1 FROM pg_publication_tables p
                      WHERE p.pubname = 'supabase_realtime' AND p.schemaname = n.nspname AND p.tablename = c.relname)
  LOOP
    EXECUTE format('DROP TRIGGER devstack_realtime_changes ON %I.%I', t.nspname, t.relname);
  END LOOP;
  FOR t IN
    SELECT c.oid, p.schemaname AS nspname, p.tablename AS relname
    FROM pg_publication_tables p
    JOIN pg_namespace n ON n.nspname = p.schemaname
    JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = p.tablename
    WHERE p.pubname = 'supabase_realtime'
      AND NOT EXISTS (SELECT 1 FROM pg_trigger tg WHERE tg.tgrelid = c.oid AND tg.tgname = 'devstack_realtime_changes')
  LOOP
    -- The row is read again by its primary key; without one it cannot be.
    SELECT array_agg(a.attname::text ORDER BY k.pos) INTO key_cols
    FROM pg_index i
    JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, pos) ON true
    JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum
    WHERE i.indrelid = t.oid AND i.indisprimary;
    IF key_cols IS NULL THEN
      RAISE WARNING 'devstack realtime: %.% has no primary key; its changes are not sent', t.nspname, t.relname;
      CONTINUE;
    END IF;
    EXECUTE format('CREATE TRIGGER devstack_realtime_changes AFTER INSERT ON %I.%I FOR EACH ROW EXECUTE FUNCTION devstack_realtime.notify_change(%s)',
      t.nspname, t.relname, (SELECT string_agg(quote_literal(k), ', ') FROM unnest(key_cols) AS k));
  END LOOP;
END $$;

CREATE FUNCTION devstack_realtime.on_publication_change() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM devstack_realtime.sync_triggers();
END $$;
CREATE EVENT TRIGGER devstack_realtime_publication ON ddl_command_end
  WHEN TAG IN ('ALTER PUBLICATION', 'CREATE PUBLICATION', 'DROP PUBLICATION')
  EXECUTE FUNCTION devstack_realtime.on_publication_change();
