-- The moderation decision. A website decides whether a pending message may
-- be shown (its word list, its staff) and hands the decision to this
-- function, which records it and, for an approval, publishes the row into
-- messages. Only the service role may call it.
--
-- Answers a JSON object: {"status": "approved", "message_id": n} |
-- {"status": "rejected", "reason": text} | {"status": "not_found"}.
-- A message that was decided before keeps its first decision and gets it
-- back, so a repeated or concurrent request never publishes twice. A message
-- whose author was barred after sending it is rejected, not published.
CREATE FUNCTION public.moderate_pending(pending_id bigint, approve boolean, reason text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  pending public.messages_pending_tbl%ROWTYPE;
  channel_key text;
  published bigint;
BEGIN
  IF pending_id IS NULL OR approve IS NULL THEN
    RAISE EXCEPTION 'pending_id and approve are required' USING ERRCODE = '22004';
  END IF;
  -- The row lock makes concurrent decisions on one message wait for each other.
  SELECT * INTO pending FROM public.messages_pending_tbl p WHERE p.id = pending_id FOR UPDATE;
  IF NOT FOUND THEN
    RETURN jsonb_build_object('status', 'not_found');
  END IF;
  IF pending.status <> 'pending' THEN
    RETURN jsonb_build_object('status', pending.status, 'message_id', pending.message_id, 'reason', pending.reason);
  END IF;

  IF approve AND moderation.is_barred(pending.user_id) THEN
    approve := false;
    reason := 'author is barred from chatting';
  END IF;
  IF NOT approve THEN
    UPDATE public.messages_pending_tbl p
    SET status = 'rejected', reason = moderate_pending.reason, moderated_at = now()
    WHERE p.id = pending_id;
    RETURN jsonb_build_object('status', 'rejected', 'message_id', NULL, 'reason', reason);
  END IF;

  SELECT c.key INTO channel_key FROM public.channels c WHERE c.id = pending.channel_id;
  INSERT INTO public.messages (channel, content, user_id)
  VALUES (channel_key, pending.content, pending.user_id)
  RETURNING id INTO published;
  UPDATE public.messages_pending_tbl p
  SET status = 'approved', message_id = published, moderated_at = now()
  WHERE p.id = pending_id;
  RETURN jsonb_build_object('status', 'approved', 'message_id', published, 'reason', NULL);
END $$;
REVOKE ALL ON FUNCTION public.moderate_pending(bigint, boolean, text) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.moderate_pending(bigint, boolean, text) TO service_role;
