-- Bounds on what one player can write with the public key and their own
-- session, however they call the REST API:
--
--   messages_pending_tbl  at most pending_max_waiting lines waiting for
--                         moderation at once, and at most
--                         pending_max_per_minute lines a minute whatever
--                         became of them (so a rejected line counts: the
--                         word list cannot be probed without end)
--   message_reports       one report per player and message, a reason of
--                         at most 500 characters
--   user_heartbeat        a known channel, short names for the client type
--                         and the source, at most 16 rows a player, and the
--                         time of the ping set by the server
--
-- Refusals a player can meet carry SQLSTATE PT429, which the REST API answers
-- with HTTP 429, and a message for the player.

ALTER TABLE moderation.settings
  -- Lines of one player waiting for moderation at once (0 turns the bound
  -- off). A line that has waited ten minutes no longer counts: its overlay
  -- is gone, and the player must not be locked out by it.
  ADD COLUMN pending_max_waiting integer NOT NULL DEFAULT 5 CHECK (pending_max_waiting >= 0),
  -- Lines of one player stored within a minute, whatever became of them (0
  -- turns the bound off).
  ADD COLUMN pending_max_per_minute integer NOT NULL DEFAULT 30 CHECK (pending_max_per_minute >= 0);

CREATE INDEX messages_pending_tbl_user_created ON public.messages_pending_tbl (user_id, created_at DESC);

-- Applies to lines a player stores under their own session; the website's
-- service path and the operator's own SQL carry no player and are not
-- bounded. The lock makes a player's concurrent inserts count each other;
-- rows inserted earlier by the same statement are counted too.
CREATE FUNCTION moderation.bound_pending() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  rules moderation.settings%ROWTYPE;
  n integer;
BEGIN
  IF auth.uid() IS NULL THEN
    RETURN NEW;
  END IF;
  SELECT * INTO rules FROM moderation.settings s WHERE s.id;
  IF NOT FOUND THEN
    rules.pending_max_waiting := 5;
    rules.pending_max_per_minute := 30;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('orvane.pending.player'), hashtext(NEW.user_id::text));
  IF rules.pending_max_per_minute > 0 THEN
    SELECT count(*) INTO n FROM public.messages_pending_tbl p
    WHERE p.user_id = NEW.user_id AND p.created_at > clock_timestamp() - interval '1 minute';
    IF n >= rules.pending_max_per_minute THEN
      RAISE EXCEPTION 'You are sending messages too fast.'
        USING ERRCODE = 'PT429', HINT = 'Wait a minute, then send it again.';
    END IF;
  END IF;
  IF rules.pending_max_waiting > 0 THEN
    SELECT count(*) INTO n FROM public.messages_pending_tbl p
    WHERE p.user_id = NEW.user_id AND p.status = 'pending' AND p.created_at > clock_timestamp() - interval '10 minutes';
    IF n >= rules.pending_max_waiting THEN
      RAISE EXCEPTION 'Too many of your messages are waiting for moderation.'
        USING ERRCODE = 'PT429', HINT = 'Wait until they are through, then send it again.';
    END IF;
  END IF;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION moderation.bound_pending() FROM PUBLIC;
CREATE TRIGGER pending_bounds BEFORE INSERT ON public.messages_pending_tbl
  FOR EACH ROW EXECUTE FUNCTION moderation.bound_pending();

-- Reports: one per player and message. Repeated reports made so far are
-- folded into the first one.
DELETE FROM public.message_reports r USING public.message_reports first
WHERE r.message_id = first.message_id AND r.reporter_id = first.reporter_id AND first.id < r.id;
CREATE UNIQUE INDEX message_reports_one_per_player ON public.message_reports (message_id, reporter_id);
-- Reasons stored before stay as they were; every new or changed one is held
-- to the limit.
ALTER TABLE public.message_reports
  ADD CONSTRAINT reason_at_most_500_characters CHECK (char_length(reason) <= 500) NOT VALID;

-- A player who reports a message again has reported it: the repeat is
-- dropped and the insert succeeds as the first one did, so the overlay says
-- "reported" both times. Only the player's own report is looked up; a row
-- in another reporter's name goes on to be refused by the row rules, so
-- nobody learns who reported what.
CREATE FUNCTION moderation.skip_repeated_report() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  IF NEW.reporter_id = auth.uid() AND EXISTS (
    SELECT 1 FROM public.message_reports r WHERE r.message_id = NEW.message_id AND r.reporter_id = NEW.reporter_id
  ) THEN
    RETURN NULL;
  END IF;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION moderation.skip_repeated_report() FROM PUBLIC;
CREATE TRIGGER reports_once BEFORE INSERT ON public.message_reports
  FOR EACH ROW EXECUTE FUNCTION moderation.skip_repeated_report();

-- Heartbeats: rows that name no channel or carry names no client sends are
-- presence noise; they go before the checks are added.
DELETE FROM public.user_heartbeat h
WHERE NOT EXISTS (SELECT 1 FROM public.channels c WHERE c.key = h.channel)
   OR h.client_type !~ '^[a-z][a-z0-9_-]{0,31}$'
   OR h.source !~ '^[a-z][a-z0-9_-]{0,31}$';
ALTER TABLE public.user_heartbeat
  ADD CONSTRAINT heartbeat_channel FOREIGN KEY (channel) REFERENCES public.channels (key) ON UPDATE CASCADE ON DELETE CASCADE,
  ADD CONSTRAINT client_type_is_a_name CHECK (client_type ~ '^[a-z][a-z0-9_-]{0,31}$'),
  ADD CONSTRAINT source_is_a_name CHECK (source ~ '^[a-z][a-z0-9_-]{0,31}$');

-- The time of a ping is the server's: a player's clock, or a made-up time,
-- never decides who looks online. A player keeps at most 16 rows (one per
-- client, channel and source), so made-up names cannot grow the table; an
-- upsert of a row the player has is counted as that row (the insert trigger
-- sees it before the conflict turns it into an update).
CREATE FUNCTION moderation.stamp_heartbeat() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  NEW.last_ping_at := now();
  IF TG_OP = 'INSERT' AND auth.uid() IS NOT NULL
     AND (SELECT count(*) FROM public.user_heartbeat h
          WHERE h.user_id = NEW.user_id
            AND (h.client_type, h.channel, h.source) IS DISTINCT FROM (NEW.client_type, NEW.channel, NEW.source)) >= 16 THEN
    RAISE EXCEPTION 'Too many presence rows.' USING ERRCODE = 'PT429';
  END IF;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION moderation.stamp_heartbeat() FROM PUBLIC;
CREATE TRIGGER heartbeat_server_time BEFORE INSERT OR UPDATE ON public.user_heartbeat
  FOR EACH ROW EXECUTE FUNCTION moderation.stamp_heartbeat();
