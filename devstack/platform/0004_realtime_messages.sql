-- What a hosted project's realtime service keeps in the database: the
-- realtime schema with its messages table, whose row rules decide who may
-- join, receive on and send on a private channel; realtime.topic() for those
-- rules; and realtime.send() for broadcasts from the database.
--
-- The realtime server reads the rules in a transaction it rolls back (see
-- devstack/lib/realtime-access.js). A row that realtime.send() commits is
-- broadcast to its topic: here a trigger wakes the stand-in's realtime
-- server, which reads the row (the hosted service reads the write-ahead
-- log). A send in a transaction that rolls back is never seen.
CREATE SCHEMA realtime;

CREATE TABLE realtime.messages (
  id uuid NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
  topic text NOT NULL,
  extension text NOT NULL,
  payload jsonb,
  event text,
  private boolean DEFAULT false,
  updated_at timestamp without time zone NOT NULL DEFAULT now(),
  inserted_at timestamp without time zone NOT NULL DEFAULT now()
);
CREATE INDEX messages_inserted_at ON realtime.messages (inserted_at);
ALTER TABLE realtime.messages ENABLE ROW LEVEL SECURITY;

-- The request roles reach the table only through the project's row rules
-- (none at first: a private channel is closed to everyone).
GRANT USAGE ON SCHEMA realtime TO anon, authenticated, service_role;
GRANT SELECT, INSERT, UPDATE ON realtime.messages TO anon, authenticated;
GRANT ALL ON realtime.messages TO service_role;

-- The channel's name (without "realtime:") while the rules are read.
CREATE FUNCTION realtime.topic() RETURNS text LANGUAGE sql STABLE AS $$
  SELECT nullif(current_setting('realtime.topic', true), '')::text
$$;
GRANT EXECUTE ON FUNCTION realtime.topic() TO anon, authenticated, service_role;

-- Broadcasts `payload` (with its message id added as "id") as `event` on
-- the channel `topic` once the calling transaction commits. A failure is a
-- warning: the caller's own work never fails for it.
CREATE FUNCTION realtime.send(payload jsonb, event text, topic text, private boolean DEFAULT true) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  message_id uuid := gen_random_uuid();
BEGIN
  BEGIN
    PERFORM set_config('realtime.topic', topic, true);
    INSERT INTO realtime.messages (id, payload, event, topic, private, extension)
    VALUES (message_id, coalesce(payload, '{}'::jsonb) || jsonb_build_object('id', message_id), event, topic, private, 'broadcast');
  EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'ErrorSendingBroadcastMessage: %', SQLERRM;
  END;
END $$;
GRANT EXECUTE ON FUNCTION realtime.send(jsonb, text, text, boolean) TO anon, authenticated, service_role;

-- The project owner writes the rules on realtime.messages (policies belong
-- to the table's owner) and sends from its own functions.
DO $$ BEGIN
  EXECUTE format('GRANT USAGE ON SCHEMA realtime TO %I', current_setting('devstack.owner_role'));
  EXECUTE format('ALTER TABLE realtime.messages OWNER TO %I', current_setting('devstack.owner_role'));
  EXECUTE format('GRANT EXECUTE ON FUNCTION realtime.topic(), realtime.send(jsonb, text, text, boolean) TO %I', current_setting('devstack.owner_role'));
END $$;

-- Wakes the stand-in's realtime server for each committed broadcast row.
CREATE FUNCTION devstack_realtime.notify_broadcast() RETURNS trigger
LANGUAGE plpgsql SET search_path = '' AS $$
BEGIN
  IF NEW.extension = 'broadcast' THEN
    PERFORM pg_notify('devstack_broadcasts', NEW.id::text);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER devstack_realtime_broadcasts AFTER INSERT ON realtime.messages
  FOR EACH ROW EXECUTE FUNCTION devstack_realtime.notify_broadcast();
