-- The community's moderation rules, kept in the database so that every
-- website that moderates gets the same ones:
--
--   moderation.settings        the limits and switches (one row; edit it)
--   moderation.blocked_words   the word list (whole words; edit it)
--   moderation.review(id)      applies the rules to one pending message
--   public.review_pending(id)  the same for the website (the REST API serves
--                              only public), service role only
--   public.moderate_pending    records the decision and publishes once; an
--                              approval is checked against the rules again
--                              while the player's other messages wait, so
--                              the flood and repeat rules hold under
--                              concurrent requests
--
-- Reasons are written for the player: the overlay shows them after
-- "Message blocked by moderation.".

CREATE TABLE moderation.settings (
  -- Exactly one row.
  id boolean PRIMARY KEY DEFAULT true CHECK (id),
  -- More than flood_max_messages approved messages of one player within
  -- flood_window_seconds is flooding (a window of 0 turns the rule off).
  flood_max_messages integer NOT NULL DEFAULT 5 CHECK (flood_max_messages >= 1),
  flood_window_seconds integer NOT NULL DEFAULT 10 CHECK (flood_window_seconds >= 0),
  -- The player's previous approved message, again within this many seconds,
  -- is a repeat (0 turns the rule off).
  repeat_window_seconds integer NOT NULL DEFAULT 30 CHECK (repeat_window_seconds >= 0),
  links_allowed boolean NOT NULL DEFAULT true,
  updated_at timestamptz NOT NULL DEFAULT now()
);
INSERT INTO moderation.settings DEFAULT VALUES;

-- The words of a text as the word list compares them: compatibility forms
-- folded (full-width and styled letters become plain ones), accents
-- dropped, a few look-alike letters of other scripts and the digits and
-- signs used in place of letters inside a word mapped to the letter they
-- stand for, lower case. Only letters and digits make words; everything
-- else separates them.
CREATE FUNCTION moderation.words_of(body text) RETURNS text[]
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT coalesce(array_agg(DISTINCT word ORDER BY word), '{}')
  FROM (
    SELECT replace(replace(
             CASE WHEN token ~ '[a-z]' THEN translate(token, '013457@$', 'oieastas') ELSE token END,
             '@', ''), '$', '') AS word
    FROM regexp_split_to_table(
      translate(
        lower(regexp_replace(normalize(coalesce(body, ''), NFKD), '[\u0300-\u036f]', '', 'g')),
        'АВЕКМНОРСТХаеорсхуіѕјӏмкнтøłđıß',
        'abekmhopctxaeopcxyisjlmkhtoldis'),
      '[^a-z0-9@$\u00c0-\u024f\u0370-\u03ff\u0400-\u04ff\u0590-\u06ff\u0900-\u0dff\u0e00-\u0e7f\u1100-\u11ff\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]+'
    ) AS token
  ) words
  WHERE word <> ''
$$;

CREATE TABLE moderation.blocked_words (
  word text PRIMARY KEY
    CONSTRAINT one_word CHECK (cardinality(moderation.words_of(word)) = 1 AND char_length(word) <= 100),
  -- The form messages are compared in ("Sp4m" and "spam" are one entry's matter).
  normalized text GENERATED ALWAYS AS ((moderation.words_of(word))[1]) STORED,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX blocked_words_normalized ON moderation.blocked_words (normalized);

-- A web address in any usual spelling, after the same folding as words.
CREATE FUNCTION moderation.has_link(body text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT lower(normalize(coalesce(body, ''), NFKC)) ~
    '([a-z][a-z0-9+.-]*://|\mwww\.|\m[a-z0-9-]+\.(com|net|org|gg|io|co|me|tv|ly|ru|xyz|info|biz|link|site|shop|app|dev|de|uk|us|eu|online|store|live|top|click|cc|to|sh)\M)'
$$;

-- The flood and repeat rules read the player's recent approvals.
CREATE INDEX messages_pending_tbl_approved ON public.messages_pending_tbl (user_id, moderated_at DESC)
  WHERE status = 'approved';

-- Applies the rules to one pending message: {"status": "not_found"}, or
-- {"approve": bool, "reason": text or null}; a message decided before
-- answers its decision. Reads only.
CREATE FUNCTION moderation.review(pending_id bigint) RETURNS jsonb
LANGUAGE plpgsql SET search_path = '' AS $$
DECLARE
  pending public.messages_pending_tbl%ROWTYPE;
  rules moderation.settings%ROWTYPE;
  recent integer;
  previous record;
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
    rules := ROW(true, 5, 10, 30, true, now());
  END IF;

  IF moderation.is_barred(pending.user_id) THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are barred from chatting.');
  END IF;

  SELECT count(*) INTO recent FROM public.messages_pending_tbl p
  WHERE p.user_id = pending.user_id AND p.status = 'approved'
    AND p.moderated_at > clock_timestamp() - make_interval(secs => rules.flood_window_seconds);
  IF recent >= rules.flood_max_messages THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are sending messages too fast.');
  END IF;

  SELECT p.content, p.moderated_at INTO previous FROM public.messages_pending_tbl p
  WHERE p.user_id = pending.user_id AND p.status = 'approved'
  ORDER BY p.moderated_at DESC LIMIT 1;
  IF FOUND AND previous.moderated_at > clock_timestamp() - make_interval(secs => rules.repeat_window_seconds)
     AND lower(regexp_replace(btrim(previous.content), '\s+', ' ', 'g')) = lower(regexp_replace(btrim(pending.content), '\s+', ' ', 'g')) THEN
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
REVOKE ALL ON FUNCTION moderation.review(bigint), moderation.words_of(text), moderation.has_link(text) FROM PUBLIC;

-- What the website calls before it decides.
CREATE FUNCTION public.review_pending(pending_id bigint) RETURNS jsonb
LANGUAGE sql SECURITY DEFINER SET search_path = '' AS $$
  SELECT moderation.review(pending_id)
$$;
REVOKE ALL ON FUNCTION public.review_pending(bigint) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.review_pending(bigint) TO service_role;

-- As before (a decision is recorded once and answered again to repeated
-- requests), and an approval passes the rules once more under a lock on the
-- player: two messages of one player are never approved side by side, so
-- neither misses the other when the approvals are counted.
CREATE OR REPLACE FUNCTION public.moderate_pending(pending_id bigint, approve boolean, reason text DEFAULT NULL)
RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
DECLARE
  pending public.messages_pending_tbl%ROWTYPE;
  verdict jsonb;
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

  IF approve THEN
    -- Held to the end of the transaction; the review below runs after the
    -- player's previous decision was committed and sees it.
    PERFORM pg_advisory_xact_lock(hashtext('orvane.moderation.player'), hashtext(pending.user_id::text));
    verdict := moderation.review(pending_id);
    IF NOT (verdict ->> 'approve')::boolean THEN
      approve := false;
      reason := verdict ->> 'reason';
    END IF;
  END IF;
  IF NOT approve THEN
    UPDATE public.messages_pending_tbl p
    SET status = 'rejected', reason = moderate_pending.reason, moderated_at = clock_timestamp()
    WHERE p.id = pending_id;
    RETURN jsonb_build_object('status', 'rejected', 'message_id', NULL, 'reason', reason);
  END IF;

  SELECT c.key INTO channel_key FROM public.channels c WHERE c.id = pending.channel_id;
  INSERT INTO public.messages (channel, content, user_id)
  VALUES (channel_key, pending.content, pending.user_id)
  RETURNING id INTO published;
  UPDATE public.messages_pending_tbl p
  SET status = 'approved', message_id = published, moderated_at = clock_timestamp()
  WHERE p.id = pending_id;
  RETURN jsonb_build_object('status', 'approved', 'message_id', published, 'reason', NULL);
END $$;
REVOKE ALL ON FUNCTION public.moderate_pending(bigint, boolean, text) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.moderate_pending(bigint, boolean, text) TO service_role;
