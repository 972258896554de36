-- The overlay's realtime channels are private: a signed-in player may join
-- them and receive on them; nobody may send on them (no INSERT rule), so
-- what an overlay hears there comes from the database alone. A public
-- channel of the same name is another topic, which no overlay joins.
--
-- The hosted realtime service reads these rules when a player joins and
-- at each token renewal, with realtime.topic() naming the channel:
--   overlay_messages_<channel key>  new lines as Postgres Changes (the live feed)
--   overlay_feed_<channel key>      the wake-up nudge of the scaled feed
CREATE POLICY overlay_channels_read ON realtime.messages FOR SELECT TO authenticated
  USING (
    realtime.messages.extension = 'broadcast'
    AND EXISTS (
      SELECT 1 FROM public.channels c
      WHERE realtime.topic() IN ('overlay_messages_' || c.key, 'overlay_feed_' || c.key)
    )
  );
