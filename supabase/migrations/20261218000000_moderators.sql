-- The moderators' actions: the open reports, a line taken back, timed bars,
-- and a log of every action.
--
-- A moderator is a player whose account carries {"role": "moderator"} in its
-- app metadata, which only the service key can set (scripts/moderator); a
-- player cannot give it to themselves. The actions are definer functions in
-- public, granted to signed-in players and refusing inside anyone who is not
-- a moderator, so a player who calls them directly gets "Only moderators may
-- do that." and nothing changes:
--
--   mod_queue(max)                      the open reports, grouped by message
--   mod_dismiss_reports(message)        the message stays; its reports close
--   mod_remove_message(message, why)    the line is taken back from every overlay
--   mod_bar_player(player, secs, why)   barred for secs (null: for good)
--   mod_lift_bar(player)
--   mod_bars()                          the bars in force, with their ends
--   mod_log(max)                        every action, newest first
--
-- The log lives in the moderation schema, which the REST API does not serve;
-- only these functions write it, and nobody but the owner may change it.

-- ---- who is a moderator ----

-- The token must say so, and the account must still say so: taking the role
-- away holds at once, not only once the moderator's token runs out.
CREATE FUNCTION moderation.is_moderator() RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT coalesce((SELECT auth.jwt()) -> 'app_metadata' ->> 'role', '') = 'moderator'
     AND EXISTS (
       SELECT 1 FROM auth.users u
       WHERE u.id = (SELECT auth.uid()) AND u.raw_app_meta_data ->> 'role' = 'moderator'
     )
$$;
REVOKE ALL ON FUNCTION moderation.is_moderator() FROM PUBLIC;

-- The calling moderator's id; anyone else is refused.
CREATE FUNCTION moderation.require_moderator() RETURNS uuid
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  IF NOT moderation.is_moderator() THEN
    RAISE EXCEPTION 'Only moderators may do that.' USING ERRCODE = '42501';
  END IF;
  RETURN auth.uid();
END $$;
REVOKE ALL ON FUNCTION moderation.require_moderator() FROM PUBLIC;

-- A reason a moderator writes: optional or required, at most 500 characters.
CREATE FUNCTION moderation.checked_reason(reason text, required boolean) RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path = '' AS $$
BEGIN
  reason := nullif(btrim(coalesce(reason, '')), '');
  IF reason IS NULL AND required THEN
    RAISE EXCEPTION 'Give a reason; the player sees it.' USING ERRCODE = '22023';
  END IF;
  IF char_length(reason) > 500 THEN
    RAISE EXCEPTION 'The reason must be at most 500 characters long.' USING ERRCODE = '22001';
  END IF;
  RETURN reason;
END $$;
REVOKE ALL ON FUNCTION moderation.checked_reason(text, boolean) FROM PUBLIC;

CREATE FUNCTION moderation.name_of(player uuid) RETURNS text
LANGUAGE sql STABLE SET search_path = '' AS $$
  SELECT p.display_name FROM public.profiles p WHERE p.id = player
$$;
REVOKE ALL ON FUNCTION moderation.name_of(uuid) FROM PUBLIC;

-- ---- the log ----

-- Names are kept as they were at the time: a player who renames themselves
-- later does not rename the log. Ids are kept without a reference, so the
-- log outlives the message or account it names.
CREATE TABLE moderation.actions (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now(),
  moderator_id uuid,
  moderator_name text,
  action text NOT NULL CHECK (action IN ('dismiss', 'remove', 'bar', 'lift')),
  message_id bigint,
  player_id uuid,
  player_name text,
  reason text,
  ends_at timestamptz
);
CREATE INDEX actions_created_at ON moderation.actions (created_at DESC);
REVOKE ALL ON moderation.actions FROM PUBLIC, anon, authenticated, service_role;

CREATE FUNCTION moderation.log_action(moderator uuid, what text, message bigint, player uuid, reason text, ends timestamptz)
RETURNS void
LANGUAGE sql SET search_path = '' AS $$
  INSERT INTO moderation.actions (moderator_id, moderator_name, action, message_id, player_id, player_name, reason, ends_at)
  VALUES (moderator, moderation.name_of(moderator), what, message, player, moderation.name_of(player), reason, ends)
$$;
REVOKE ALL ON FUNCTION moderation.log_action(uuid, text, bigint, uuid, text, timestamptz) FROM PUBLIC;

-- ---- bars with an end ----

-- A bar without an end (every bar made before) lasts until it is lifted.
ALTER TABLE moderation.chat_bans
  ADD COLUMN ends_at timestamptz,
  ADD COLUMN set_by uuid REFERENCES auth.users ON DELETE SET NULL;

-- A bar past its end no longer counts; nothing has to run to lift it.
CREATE OR REPLACE FUNCTION moderation.is_barred(who uuid) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT EXISTS (
    SELECT 1 FROM moderation.chat_bans b
    WHERE b.user_id = who AND (b.ends_at IS NULL OR b.ends_at > clock_timestamp())
  )
$$;

-- The bar in force on a player as the player is told it: {"until": time or
-- null (for good), "reason": text or null}, or null when there is none.
CREATE FUNCTION moderation.bar_of(who uuid) RETURNS jsonb
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT jsonb_build_object('until', b.ends_at, 'reason', b.reason)
  FROM moderation.chat_bans b
  WHERE b.user_id = who AND (b.ends_at IS NULL OR b.ends_at > clock_timestamp())
$$;
REVOKE ALL ON FUNCTION moderation.bar_of(uuid) FROM PUBLIC;

-- A barred player's line is refused as it is stored, with the bar's end and
-- reason as JSON in the error's details, so the overlay can say until when
-- (in the player's own time). Before the row rules, which refuse it too but
-- cannot say why.
CREATE FUNCTION moderation.refuse_barred() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  bar jsonb;
BEGIN
  -- Only the player themselves learns of their bar: a row in another
  -- player's name goes on to the row rules, which refuse it saying nothing
  -- (and the service role's rows to the review, which refuses them).
  IF auth.uid() IS NULL OR NEW.user_id IS DISTINCT FROM auth.uid() THEN
    RETURN NEW;
  END IF;
  bar := moderation.bar_of(NEW.user_id);
  IF bar IS NOT NULL THEN
    RAISE EXCEPTION 'You are barred from chatting.' USING ERRCODE = 'PT403', DETAIL = bar::text;
  END IF;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION moderation.refuse_barred() FROM PUBLIC;
-- Named to run before the write bounds (triggers fire in name order): a
-- barred player hears about the bar, not about a count.
CREATE TRIGGER pending_barred BEFORE INSERT ON public.messages_pending_tbl
  FOR EACH ROW EXECUTE FUNCTION moderation.refuse_barred();

-- The rules on one pending message, as before; a line that was waiting when
-- its author was barred is refused with the bar ("bar": {"until", "reason"}).
CREATE OR REPLACE FUNCTION moderation.review(pending_id bigint) RETURNS jsonb
LANGUAGE plpgsql SET search_path = '' AS $$
DECLARE
  pending public.messages_pending_tbl%ROWTYPE;
  rules moderation.settings%ROWTYPE;
  folded text;
  recent integer;
  bar jsonb;
BEGIN
  SELECT * INTO pending FROM public.messages_pending_tbl p WHERE p.id = pending_id;
  IF NOT FOUND THEN
    RETURN jsonb_build_object('status', 'not_found');
  END IF;
  IF pending.status <> 'pending' THEN
    RETURN jsonb_build_object('approve', pending.status = 'approved', 'reason', pending.reason);
  END IF;
  SELECT * INTO rules FROM moderation.settings s WHERE s.id;
  IF NOT FOUND THEN
    -- A settings row removed by hand means the defaults.
    rules.flood_max_messages := 5;
    rules.flood_window_seconds := 10;
    rules.repeat_window_seconds := 30;
    rules.links_allowed := true;
  END IF;

  bar := moderation.bar_of(pending.user_id);
  IF bar IS NOT NULL THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are barred from chatting.', 'bar', bar);
  END IF;

  folded := moderation.fold(pending.content);
  IF folded = '' THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'Your message is blank.');
  END IF;

  SELECT count(*) INTO recent FROM public.messages_pending_tbl p
  WHERE p.user_id = pending.user_id AND p.status = 'approved'
    AND p.moderated_at > clock_timestamp() - make_interval(secs => rules.flood_window_seconds);
  IF recent >= rules.flood_max_messages THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are sending messages too fast.');
  END IF;

  IF EXISTS (
    SELECT 1 FROM public.messages_pending_tbl p
    WHERE p.user_id = pending.user_id AND p.status = 'approved'
      AND p.moderated_at > clock_timestamp() - make_interval(secs => rules.repeat_window_seconds)
      AND moderation.fold(p.content) = folded
  ) THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You already sent that.');
  END IF;

  IF EXISTS (SELECT 1 FROM moderation.blocked_words b WHERE b.normalized = ANY (moderation.words_of(pending.content))) THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'Your message contains a blocked word.');
  END IF;

  IF NOT rules.links_allowed AND moderation.has_link(pending.content) THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'Links are not allowed in chat.');
  END IF;

  RETURN jsonb_build_object('approve', true, 'reason', NULL);
END $$;
REVOKE ALL ON FUNCTION moderation.review(bigint) FROM PUBLIC;

-- ---- lines taken back ----

ALTER TABLE public.messages
  ADD COLUMN removed_at timestamptz,
  ADD COLUMN removed_by uuid REFERENCES auth.users ON DELETE SET NULL;
CREATE INDEX messages_removed ON public.messages (channel, feed_position) WHERE removed_at IS NOT NULL;

-- A line taken back is gone from every read of the feed (the view and
-- feed_since read through these rules), so no load or catch-up brings it
-- back.
DROP POLICY messages_read ON public.messages;
CREATE POLICY messages_read ON public.messages FOR SELECT TO anon, authenticated USING (removed_at IS NULL);

-- How many lines of the channel were taken back: the website's feed puts it
-- into the head's ETag, so a cached head is renewed when one is.
ALTER TABLE feed.channel_state ADD COLUMN removals bigint NOT NULL DEFAULT 0;

-- The positions of the lines taken back at or above from_position (the
-- newest 2000 of them), and the channel's count of removals:
-- {"removals": n, "positions": [...]}. Positions only, never what the lines
-- said.
CREATE FUNCTION public.feed_removed(channel_key text, from_position bigint) RETURNS jsonb
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT jsonb_build_object(
    'removals', coalesce((SELECT s.removals FROM feed.channel_state s WHERE s.channel = channel_key), 0),
    'positions', coalesce((
      SELECT jsonb_agg(r.feed_position ORDER BY r.feed_position) FROM (
        SELECT m.feed_position FROM public.messages m
        WHERE m.channel = channel_key AND m.removed_at IS NOT NULL AND m.feed_position >= coalesce(from_position, 0)
        ORDER BY m.feed_position DESC LIMIT 2000
      ) r), '[]'::jsonb))
$$;
REVOKE ALL ON FUNCTION public.feed_removed(text, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.feed_removed(text, bigint) TO anon, authenticated, service_role;

-- What the website's feed reads each time, in one query: the lines after a
-- position (as feed_since) and the lines taken back at or above removed_from.
CREATE FUNCTION public.feed_changes(channel_key text, after_position bigint, max_lines integer, removed_from bigint)
RETURNS jsonb
LANGUAGE sql STABLE SET search_path = '' AS $$
  SELECT jsonb_build_object(
    'lines', public.feed_since(channel_key, after_position, max_lines),
    'removed', public.feed_removed(channel_key, removed_from))
$$;
REVOKE ALL ON FUNCTION public.feed_changes(text, bigint, integer, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.feed_changes(text, bigint, integer, bigint) TO anon, authenticated, service_role;

-- ---- reports ----

ALTER TABLE public.message_reports
  ADD COLUMN resolved_at timestamptz,
  ADD COLUMN resolved_by uuid REFERENCES auth.users ON DELETE SET NULL,
  ADD COLUMN resolution text CHECK (resolution IN ('dismissed', 'removed'));
CREATE INDEX message_reports_open ON public.message_reports (message_id) WHERE resolved_at IS NULL;

-- ---- the actions ----

-- A message as the console shows it.
CREATE FUNCTION moderation.message_json(m public.messages) RETURNS jsonb
LANGUAGE sql STABLE SET search_path = '' AS $$
  SELECT jsonb_build_object(
    'id', m.id, 'channel', m.channel, 'position', m.feed_position, 'created_at', m.created_at,
    'content', m.content, 'user_id', m.user_id, 'display_name', moderation.name_of(m.user_id),
    'removed_at', m.removed_at)
$$;
REVOKE ALL ON FUNCTION moderation.message_json(public.messages) FROM PUBLIC;

-- The open reports, newest report first, one entry per message: the message
-- with the five lines before and after it in its channel, how many reported
-- it, and each report's reason.
CREATE FUNCTION public.mod_queue(max_messages integer DEFAULT 50) RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM moderation.require_moderator();
  RETURN coalesce((
    SELECT jsonb_agg(entry ORDER BY latest DESC, message_id DESC) FROM (
      SELECT r.message_id, max(r.created_at) AS latest,
        jsonb_build_object(
          'message', moderation.message_json(m),
          'report_count', count(*),
          'latest_report_at', max(r.created_at),
          'reports', jsonb_agg(jsonb_build_object(
            'reason', r.reason, 'created_at', r.created_at, 'reporter_name', moderation.name_of(r.reporter_id))
            ORDER BY r.created_at DESC),
          'before', coalesce((
            SELECT jsonb_agg(moderation.message_json(x.b) ORDER BY (x.b).feed_position) FROM (
              SELECT b FROM public.messages b
              WHERE b.channel = m.channel AND b.feed_position < m.feed_position
              ORDER BY b.feed_position DESC LIMIT 5) x), '[]'::jsonb),
          'after', coalesce((
            SELECT jsonb_agg(moderation.message_json(x.a) ORDER BY (x.a).feed_position) FROM (
              SELECT a FROM public.messages a
              WHERE a.channel = m.channel AND a.feed_position > m.feed_position
              ORDER BY a.feed_position LIMIT 5) x), '[]'::jsonb)
        ) AS entry
      FROM public.message_reports r
      JOIN public.messages m ON m.id = r.message_id
      WHERE r.resolved_at IS NULL
      GROUP BY r.message_id, m.id
      ORDER BY max(r.created_at) DESC, r.message_id DESC
      LIMIT least(greatest(coalesce(max_messages, 50), 1), 200)
    ) grouped), '[]'::jsonb);
END $$;

-- The message stays; its open reports are closed.
CREATE FUNCTION public.mod_dismiss_reports(message_id bigint) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  moderator uuid := moderation.require_moderator();
  author uuid;
  closed integer;
BEGIN
  UPDATE public.message_reports r SET resolved_at = now(), resolved_by = moderator, resolution = 'dismissed'
  WHERE r.message_id = mod_dismiss_reports.message_id AND r.resolved_at IS NULL;
  GET DIAGNOSTICS closed = ROW_COUNT;
  IF closed = 0 THEN
    RAISE EXCEPTION 'That message has no open reports.' USING ERRCODE = 'PT404';
  END IF;
  SELECT m.user_id INTO author FROM public.messages m WHERE m.id = mod_dismiss_reports.message_id;
  PERFORM moderation.log_action(moderator, 'dismiss', mod_dismiss_reports.message_id, author, NULL, NULL);
  RETURN jsonb_build_object('status', 'dismissed', 'reports', closed);
END $$;

-- Takes a line back: hidden from every read of the feed from now on, its
-- reports closed, and every overlay told (the live feed by a "remove" event
-- on the channel's topic, the scaled feed by a nudge to read the head, which
-- lists it). Taking back a line taken back already changes nothing.
CREATE FUNCTION public.mod_remove_message(message_id bigint, reason text DEFAULT NULL) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  moderator uuid := moderation.require_moderator();
  why text := moderation.checked_reason(reason, false);
  line public.messages%ROWTYPE;
BEGIN
  SELECT * INTO line FROM public.messages m WHERE m.id = mod_remove_message.message_id FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'That message does not exist.' USING ERRCODE = 'PT404';
  END IF;
  IF line.removed_at IS NOT NULL THEN
    RETURN jsonb_build_object('status', 'already_removed', 'removed_at', line.removed_at);
  END IF;
  UPDATE public.messages m SET removed_at = now(), removed_by = moderator WHERE m.id = line.id;
  UPDATE public.message_reports r SET resolved_at = now(), resolved_by = moderator, resolution = 'removed'
  WHERE r.message_id = line.id AND r.resolved_at IS NULL;
  UPDATE feed.channel_state s SET removals = s.removals + 1 WHERE s.channel = line.channel;
  -- (realtime.send puts its own "id" into the payload: the line's is message_id.)
  PERFORM realtime.send(jsonb_build_object('message_id', line.id, 'channel', line.channel, 'position', line.feed_position),
                        'remove', 'overlay_messages_' || line.channel, true);
  PERFORM realtime.send(jsonb_build_object('channel', line.channel, 'removed', line.feed_position),
                        'wake', 'overlay_feed_' || line.channel, true);
  PERFORM moderation.log_action(moderator, 'remove', line.id, line.user_id, why, NULL);
  RETURN jsonb_build_object('status', 'removed', 'removed_at', now());
END $$;

-- Bars a player from chatting for bar_seconds (null: until lifted), with a
-- reason the player is shown. A bar in force is replaced.
CREATE FUNCTION public.mod_bar_player(player_id uuid, bar_seconds integer, reason text) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  moderator uuid := moderation.require_moderator();
  why text := moderation.checked_reason(reason, true);
  ends timestamptz;
BEGIN
  IF bar_seconds IS NOT NULL AND (bar_seconds < 1 OR bar_seconds > 366 * 86400) THEN
    RAISE EXCEPTION 'A bar lasts from a second to a year, or for good.' USING ERRCODE = '22023';
  END IF;
  IF player_id IS NULL OR NOT EXISTS (SELECT 1 FROM auth.users u WHERE u.id = player_id) THEN
    RAISE EXCEPTION 'That player does not exist.' USING ERRCODE = 'PT404';
  END IF;
  IF player_id = moderator THEN
    RAISE EXCEPTION 'You cannot bar yourself.' USING ERRCODE = '22023';
  END IF;
  ends := CASE WHEN bar_seconds IS NULL THEN NULL ELSE now() + make_interval(secs => bar_seconds) END;
  INSERT INTO moderation.chat_bans (user_id, reason, created_at, ends_at, set_by)
  VALUES (player_id, why, now(), ends, moderator)
  ON CONFLICT (user_id) DO UPDATE SET reason = EXCLUDED.reason, created_at = EXCLUDED.created_at,
    ends_at = EXCLUDED.ends_at, set_by = EXCLUDED.set_by;
  PERFORM moderation.log_action(moderator, 'bar', NULL, player_id, why, ends);
  RETURN jsonb_build_object('status', 'barred', 'until', ends);
END $$;

CREATE FUNCTION public.mod_lift_bar(player_id uuid) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  moderator uuid := moderation.require_moderator();
BEGIN
  DELETE FROM moderation.chat_bans b
  WHERE b.user_id = player_id AND (b.ends_at IS NULL OR b.ends_at > clock_timestamp());
  IF NOT FOUND THEN
    RAISE EXCEPTION 'That player is not barred.' USING ERRCODE = 'PT404';
  END IF;
  PERFORM moderation.log_action(moderator, 'lift', NULL, player_id, NULL, NULL);
  RETURN jsonb_build_object('status', 'lifted');
END $$;

-- The bars in force, the soonest end first (bars for good last).
CREATE FUNCTION public.mod_bars() RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM moderation.require_moderator();
  RETURN coalesce((
    SELECT jsonb_agg(jsonb_build_object(
      'player_id', b.user_id, 'display_name', moderation.name_of(b.user_id), 'reason', b.reason,
      'since', b.created_at, 'until', b.ends_at, 'set_by_name', moderation.name_of(b.set_by))
      ORDER BY b.ends_at NULLS LAST, b.created_at)
    FROM moderation.chat_bans b
    WHERE b.ends_at IS NULL OR b.ends_at > clock_timestamp()), '[]'::jsonb);
END $$;

CREATE FUNCTION public.mod_log(max_entries integer DEFAULT 100) RETURNS jsonb
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  PERFORM moderation.require_moderator();
  RETURN coalesce((
    SELECT jsonb_agg(to_jsonb(a) ORDER BY a.id DESC) FROM (
      SELECT * FROM moderation.actions
      ORDER BY id DESC LIMIT least(greatest(coalesce(max_entries, 100), 1), 1000)) a), '[]'::jsonb);
END $$;

REVOKE ALL ON FUNCTION public.mod_queue(integer), public.mod_dismiss_reports(bigint),
  public.mod_remove_message(bigint, text), public.mod_bar_player(uuid, integer, text),
  public.mod_lift_bar(uuid), public.mod_bars(), public.mod_log(integer) FROM PUBLIC, anon;
GRANT EXECUTE ON FUNCTION public.mod_queue(integer), public.mod_dismiss_reports(bigint),
  public.mod_remove_message(bigint, text), public.mod_bar_player(uuid, integer, text),
  public.mod_lift_bar(uuid), public.mod_bars(), public.mod_log(integer) TO authenticated;
