GRANT USAGE ON SCHEMA public TO anon, authenticated, service_role;
GRANT USAGE ON SCHEMA moderation TO authenticated;
GRANT EXECUTE ON FUNCTION moderation.is_barred(uuid) TO authenticated;

-- The website's service path bypasses row rules and may write everything.
GRANT ALL ON ALL TABLES IN SCHEMA public TO service_role;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO service_role, authenticated;

ALTER TABLE public.channels ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.profiles ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.messages ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.messages_pending_tbl ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.user_heartbeat ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.user_blocks ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.message_reports ENABLE ROW LEVEL SECURITY;

-- Public reading: channels, profiles, the feed.
GRANT SELECT ON public.channels, public.profiles, public.messages, public.message_feed TO anon, authenticated;
CREATE POLICY channels_read ON public.channels FOR SELECT USING (true);
CREATE POLICY profiles_read ON public.profiles FOR SELECT USING (true);
CREATE POLICY messages_read ON public.messages FOR SELECT USING (true);
-- No INSERT/UPDATE/DELETE grant on messages for anon or authenticated: only
-- the moderation path (service role) publishes.

-- Pending messages: only as oneself, never while barred. The status and the
-- published message id stay out of reach of the players (column grants).
GRANT SELECT ON public.messages_pending_tbl TO authenticated;
GRANT INSERT (channel_id, content, user_id) ON public.messages_pending_tbl TO authenticated;
CREATE POLICY pending_insert_own ON public.messages_pending_tbl FOR INSERT TO authenticated
  WITH CHECK (user_id = auth.uid() AND NOT moderation.is_barred(auth.uid()));
CREATE POLICY pending_read_own ON public.messages_pending_tbl FOR SELECT TO authenticated
  USING (user_id = auth.uid());

GRANT SELECT, INSERT, UPDATE ON public.user_heartbeat TO authenticated;
CREATE POLICY heartbeat_read_own ON public.user_heartbeat FOR SELECT TO authenticated USING (user_id = auth.uid());
CREATE POLICY heartbeat_insert_own ON public.user_heartbeat FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY heartbeat_update_own ON public.user_heartbeat FOR UPDATE TO authenticated
  USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());

GRANT SELECT, INSERT, DELETE ON public.user_blocks TO authenticated;
CREATE POLICY blocks_read_own ON public.user_blocks FOR SELECT TO authenticated USING (blocker_id = auth.uid());
CREATE POLICY blocks_insert_own ON public.user_blocks FOR INSERT TO authenticated WITH CHECK (blocker_id = auth.uid());
CREATE POLICY blocks_delete_own ON public.user_blocks FOR DELETE TO authenticated USING (blocker_id = auth.uid());

GRANT SELECT, INSERT (message_id, reporter_id, reason) ON public.message_reports TO authenticated;
CREATE POLICY reports_read_own ON public.message_reports FOR SELECT TO authenticated USING (reporter_id = auth.uid());
CREATE POLICY reports_insert_own ON public.message_reports FOR INSERT TO authenticated WITH CHECK (reporter_id = auth.uid());
