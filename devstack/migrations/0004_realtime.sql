-- Tables whose changes the realtime server may send, as the hosted service
-- names the list.
CREATE PUBLICATION supabase_realtime FOR TABLE public.messages;

-- Each committed insert wakes the realtime server, which then reads the row
-- again under every subscriber's own role and claims.
CREATE FUNCTION devstack.notify_change() RETURNS trigger
LANGUAGE plpgsql SET search_path = '' AS $$
BEGIN
  PERFORM pg_notify('devstack_changes', json_build_object(
    'schema', TG_TABLE_SCHEMA,
    'table', TG_TABLE_NAME,
    'type', TG_OP,
    'id', NEW.id,
    'commit_timestamp', to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
  )::text);
  RETURN NULL;
END $$;
CREATE TRIGGER messages_realtime AFTER INSERT ON public.messages
  FOR EACH ROW EXECUTE FUNCTION devstack.notify_change();
