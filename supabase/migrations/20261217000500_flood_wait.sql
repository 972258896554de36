-- How long a player must wait before the flood rule takes another message of
-- theirs, so that a refusal can say so: the website adds it to its answer as
-- `retryAfter` (seconds), and the overlay tells the player.
--
--   moderation.flood_wait(player)  whole seconds until enough of the player's
--                                  approvals have left the flood window; 0
--                                  when the rule would take a message now,
--                                  or is off
--   public.flood_wait(pending_id)  the same for the author of a pending
--                                  message, for the website; service role only

CREATE FUNCTION moderation.flood_wait(player uuid) RETURNS integer
LANGUAGE plpgsql STABLE SET search_path = '' AS $$
DECLARE
  max_messages integer := 5;
  window_seconds integer := 10;
  leaving timestamptz;
BEGIN
  -- A settings row removed by hand means the defaults, as for the rules.
  SELECT s.flood_max_messages, s.flood_window_seconds INTO max_messages, window_seconds
  FROM moderation.settings s WHERE s.id;
  IF NOT FOUND THEN
    max_messages := 5;
    window_seconds := 10;
  END IF;
  IF window_seconds = 0 THEN
    RETURN 0;
  END IF;
  -- The rule refuses while max_messages approvals lie in the window: the
  -- wait ends when the max_messages-th newest of them leaves it.
  SELECT p.moderated_at INTO leaving FROM public.messages_pending_tbl p
  WHERE p.user_id = player AND p.status = 'approved'
    AND p.moderated_at > clock_timestamp() - make_interval(secs => window_seconds)
  ORDER BY p.moderated_at DESC
  OFFSET max_messages - 1 LIMIT 1;
  IF NOT FOUND THEN
    RETURN 0;
  END IF;
  RETURN greatest(0, ceil(extract(epoch FROM
    leaving + make_interval(secs => window_seconds) - clock_timestamp())))::integer;
END $$;
REVOKE ALL ON FUNCTION moderation.flood_wait(uuid) FROM PUBLIC;

CREATE FUNCTION public.flood_wait(pending_id bigint) RETURNS integer
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = '' AS $$
  SELECT coalesce((SELECT moderation.flood_wait(p.user_id) FROM public.messages_pending_tbl p WHERE p.id = pending_id), 0)
$$;
REVOKE ALL ON FUNCTION public.flood_wait(bigint) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.flood_wait(bigint) TO service_role;
