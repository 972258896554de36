-- The scaled feed (website/src/feed.js) serves a channel's lines by their
-- position in the channel: 1, 2, 3, ... with no gaps, in the order the lines
-- were published. A position is taken under a lock on the channel's row
-- that is held until the publishing transaction ends, so a line's position
-- is visible only once every line before it is: a reader that sees
-- position n has seen all of 1..n, and a piece of positions, once complete,
-- never changes. (Message ids cannot serve: they are taken before the lock,
-- so a later id can commit first, and a rolled-back insert leaves a gap.)
--
-- The same row remembers when the channel's last line came: a line after
-- 20 s of quiet sends one nudge on the channel's private realtime topic
-- (overlay_feed_<key>), which wakes overlays that poll slowly while the
-- channel is quiet. At most one nudge per 20 s, whatever the traffic.
CREATE SCHEMA feed;

CREATE TABLE feed.channel_state (
  channel text PRIMARY KEY REFERENCES public.channels (key) ON DELETE CASCADE,
  last_position bigint NOT NULL DEFAULT 0,
  last_line_at timestamptz
);

ALTER TABLE public.messages ADD COLUMN feed_position bigint;
UPDATE public.messages m SET feed_position = numbered.position
FROM (SELECT id, row_number() OVER (PARTITION BY channel ORDER BY id) AS position FROM public.messages) numbered
WHERE numbered.id = m.id;
INSERT INTO feed.channel_state (channel, last_position, last_line_at)
SELECT channel, max(feed_position), max(created_at) FROM public.messages GROUP BY channel;
CREATE UNIQUE INDEX messages_channel_feed_position ON public.messages (channel, feed_position);

CREATE FUNCTION feed.place_line() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  previous_line_at timestamptz;
  next_position bigint;
BEGIN
  INSERT INTO feed.channel_state (channel) VALUES (NEW.channel) ON CONFLICT (channel) DO NOTHING;
  SELECT s.last_position + 1, s.last_line_at INTO next_position, previous_line_at
  FROM feed.channel_state s WHERE s.channel = NEW.channel FOR UPDATE;
  UPDATE feed.channel_state SET last_position = next_position, last_line_at = clock_timestamp()
  WHERE channel = NEW.channel;
  NEW.feed_position := next_position;
  IF previous_line_at IS NULL OR previous_line_at < clock_timestamp() - interval '20 seconds' THEN
    PERFORM realtime.send(jsonb_build_object('channel', NEW.channel, 'position', next_position),
                          'wake', 'overlay_feed_' || NEW.channel, true);
  END IF;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION feed.place_line() FROM PUBLIC, anon, authenticated, service_role;
CREATE TRIGGER place_line BEFORE INSERT ON public.messages
  FOR EACH ROW EXECUTE FUNCTION feed.place_line();

-- The lines of a channel after a position, in order, with every column a
-- line is shown with (the feed view's, under the caller's row rules), at
-- most max_lines of them (2000 at most); without a position, the newest
-- max_lines. One JSON array: [{feed_position, id, channel, created_at,
-- content, user_id, display_name, ...}, ...].
CREATE FUNCTION public.feed_since(channel_key text, after_position bigint DEFAULT NULL, max_lines integer DEFAULT 500)
RETURNS jsonb
LANGUAGE sql STABLE SET search_path = '' AS $$
  WITH wanted AS (
    SELECT least(greatest(coalesce(max_lines, 0), 0), 2000) AS n
  ), lines AS (
    SELECT m.feed_position, f.*
    FROM public.messages m
    JOIN public.message_feed f ON f.id = m.id
    WHERE m.channel = channel_key
      AND m.feed_position > coalesce(after_position,
            (SELECT coalesce(max(n.feed_position), 0) FROM public.messages n WHERE n.channel = channel_key)
            - (SELECT n FROM wanted))
    ORDER BY m.feed_position
    LIMIT (SELECT n FROM wanted)
  )
  SELECT coalesce(jsonb_agg(to_jsonb(lines) ORDER BY lines.feed_position), '[]'::jsonb) FROM lines
$$;
REVOKE ALL ON FUNCTION public.feed_since(text, bigint, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.feed_since(text, bigint, integer) TO anon, authenticated, service_role;
