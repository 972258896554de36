-- The website moderates a pending line only for its author: it learns who
-- calls from the caller's access token, then asks the rules with the
-- author's id. Another player's line, like an unknown one, is not found, so
-- a caller learns nothing of lines that are not theirs (not their reason,
-- not even that they exist).
--
-- review_pending(pending_id) stays for websites deployed before this one.
CREATE FUNCTION public.review_pending(pending_id bigint, player_id uuid) RETURNS jsonb
LANGUAGE sql SECURITY DEFINER SET search_path = '' AS $$
  SELECT CASE
    WHEN EXISTS (SELECT 1 FROM public.messages_pending_tbl p WHERE p.id = review_pending.pending_id AND p.user_id = review_pending.player_id)
    THEN moderation.review(review_pending.pending_id)
    ELSE jsonb_build_object('status', 'not_found')
  END
$$;
REVOKE ALL ON FUNCTION public.review_pending(bigint, uuid) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.review_pending(bigint, uuid) TO service_role;
