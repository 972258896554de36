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
-- most max_lines of them. Without a position: the newest max_lines.
CREATE FUNCTION public.feed_since(channel_key text, after_position bigint DEFAULT NULL, max_lines integer DEFAULT 500)
RETURNS TABLE (
  feed_position bigint, id bigint, channel text, created_at timestamptz, content text, user_id uuid,
  display_name text, class_color_hex text, name_color_hex text, message_color_hex text, name_color text,
  xp_level integer, display_level integer, level integer, xp_title text, display_title text, title text,
  classic_name text, classic_class text, classic_race text, classic_level integer, classic_realm text,
  classic_region text, joined_at timestamptz
)
LANGUAGE sql STABLE SET search_path = '' AS $$
  SELECT m.feed_position, f.id, f.channel, f.created_at, f.content, f.user_id,
         f.display_name, f.class_color_hex, f.name_color_hex, f.message_color_hex, f.name_color,
         f.xp_level, f.display_level, f.level, f.xp_title, f.display_title, f.title,
         f.classic_name, f.classic_class, f.classic_race, f.classic_level, f.classic_realm,
         f.classic_region, f.joined_at
  FROM public.messages m
  JOIN public.message_feed f ON f.id = m.id
  WHERE m.channel = channel_key
    AND m.feed_position > coalesce(after_position,
          (SELECT coalesce(max(n.feed_position), 0) FROM public.messages n WHERE n.channel = channel_key)
          - least(greatest(max_lines, 0), 2000))
  ORDER BY m.feed_position
  LIMIT least(greatest(max_lines, 0), 2000)
$$;
REVOKE ALL ON FUNCTION public.feed_since(text, bigint, integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.feed_since(text, bigint, integer) TO anon, authenticated, service_role;
