-- Who may do what. Tables start closed (the project's defaults were revoked
-- before they were made); each grant below is one the overlay or the
-- website needs, and row rules narrow it to the caller's own rows.
REVOKE ALL ON public.channels, public.profiles, public.messages, public.messages_pending_tbl,
  public.user_heartbeat, public.user_blocks, public.message_reports, public.message_feed
  FROM anon, authenticated;
GRANT USAGE ON SCHEMA public TO anon, authenticated, service_role;

-- The website's service path bypasses row rules and may write everything.
GRANT ALL ON ALL TABLES IN SCHEMA public TO service_role;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO service_role;

ALTER TABLE public.channels ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.profiles ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.messages ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.messages_pending_tbl ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.user_heartbeat ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.user_blocks ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.message_reports ENABLE ROW LEVEL SECURITY;

-- Public reading: channels, profiles, the feed.
GRANT SELECT ON public.channels, public.profiles, public.messages, public.message_feed TO anon, authenticated;
CREATE POLICY channels_read ON public.channels FOR SELECT TO anon, authenticated USING (true);
CREATE POLICY profiles_read ON public.profiles FOR SELECT TO anon, authenticated USING (true);
CREATE POLICY messages_read ON public.messages FOR SELECT TO anon, authenticated USING (true);
-- No INSERT/UPDATE/DELETE on messages for anon or authenticated: only the
-- moderation path publishes.

-- The row rules ask whether the caller is barred.
GRANT USAGE ON SCHEMA moderation TO authenticated;
GRANT EXECUTE ON FUNCTION moderation.is_barred(uuid) TO authenticated;

-- Pending messages: only as oneself, never while barred. The status, the
-- reason and the published message id stay out of the players' reach
-- (column grants).
GRANT SELECT ON public.messages_pending_tbl TO authenticated;
GRANT INSERT (channel_id, content, user_id) ON public.messages_pending_tbl TO authenticated;
CREATE POLICY pending_insert_own ON public.messages_pending_tbl FOR INSERT TO authenticated
  WITH CHECK (user_id = (SELECT auth.uid()) AND NOT moderation.is_barred((SELECT auth.uid())));
CREATE POLICY pending_read_own ON public.messages_pending_tbl FOR SELECT TO authenticated
  USING (user_id = (SELECT auth.uid()));

GRANT SELECT, INSERT, UPDATE ON public.user_heartbeat TO authenticated;
CREATE POLICY heartbeat_read_own ON public.user_heartbeat FOR SELECT TO authenticated
  USING (user_id = (SELECT auth.uid()));
CREATE POLICY heartbeat_insert_own ON public.user_heartbeat FOR INSERT TO authenticated
  WITH CHECK (user_id = (SELECT auth.uid()));
CREATE POLICY heartbeat_update_own ON public.user_heartbeat FOR UPDATE TO authenticated
  USING (user_id = (SELECT auth.uid())) WITH CHECK (user_id = (SELECT auth.uid()));

GRANT SELECT, INSERT, DELETE ON public.user_blocks TO authenticated;
CREATE POLICY blocks_read_own ON public.user_blocks FOR SELECT TO authenticated
  USING (blocker_id = (SELECT auth.uid()));
CREATE POLICY blocks_insert_own ON public.user_blocks FOR INSERT TO authenticated
  WITH CHECK (blocker_id = (SELECT auth.uid()));
CREATE POLICY blocks_delete_own ON public.user_blocks FOR DELETE TO authenticated
  USING (blocker_id = (SELECT auth.uid()));

GRANT SELECT, INSERT (message_id, reporter_id, reason) ON public.message_reports TO authenticated;
CREATE POLICY reports_read_own ON public.message_reports FOR SELECT TO authenticated
  USING (reporter_id = (SELECT auth.uid()));
CREATE POLICY reports_insert_own ON public.message_reports FOR INSERT TO authenticated
  WITH CHECK (reporter_id = (SELECT auth.uid()));
