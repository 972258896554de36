-- Display names. The rule lives here, in the trigger that makes a profile
-- for every new account, so that accounts made through the website, through
-- the Auth API directly or by the operator all get it:
--
--   - the chosen name (the sign-up's user metadata "display_name") is
--     cleaned: control, format and other invisible characters out, white
--     space one space, at most 40 characters;
--   - never blank, never the e-mail address: without a usable name the
--     account is "Player" with a suffix;
--   - unique under case and look-alike folding (moderation.name_key): a name
--     that another player holds gets a short suffix ("Ayla#4821"), which the
--     website's sign-up page tells the player. An account that was never
--     confirmed holds its name for a day only;
--   - public (readable through the REST API) only once the account is
--     confirmed.
--
--   moderation.clean_display_name(text)  the cleaning
--   moderation.name_key(text)            what two names are compared by
--   moderation.available_display_name    the name a new account gets
--   public.sign_up_name(user_id, name)   the same for the website's page
--                                        (service role only)

-- Control characters and white space become one space; format characters,
-- default-ignorable code points (zero-width characters, bidirectional
-- controls such as U+202E, variation selectors, Hangul fillers) and the
-- blank braille pattern are removed; then at most 40 characters. Letters
-- keep their accents (composed, NFC).
CREATE FUNCTION moderation.clean_display_name(raw text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT btrim(left(btrim(
    regexp_replace(
      regexp_replace(normalize(coalesce(raw, ''), NFC),
        '['
        '\u00ad\u034f\u0600-\u0605\u061c\u06dd\u070f\u0890\u0891\u08e2\u115f\u1160\u17b4\u17b5\u180b-\u180f'
        '\u200b-\u200f\u202a-\u202e\u2060-\u206f\u2800\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufffb\U000110bd'
        '\U000110cd\U00013430-\U0001343f\U0001bca0-\U0001bca3\U0001d173-\U0001d17a\U000e0000-\U000e0fff'
        ']', '', 'g'),
      '[\u0001-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+', ' ', 'g')),
    40))
$$;

-- Two names are the same name when their keys are equal: the folded form
-- (moderation.fold: case, accents, look-alike letters of other scripts,
-- invisible characters) without spaces and ASCII or general punctuation,
-- and with the letters that are told apart only by their font made one:
-- 0 and o, 1, i and l, "rn" and m, "vv" and w. A name of punctuation only
-- keeps its punctuation.
CREATE FUNCTION moderation.name_key(name text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT CASE WHEN stripped = '' THEN folded
              ELSE replace(replace(translate(stripped, '01i', 'oll'), 'rn', 'm'), 'vv', 'w') END
  FROM (
    SELECT folded, regexp_replace(folded, '[!-/:-@[-`{-~\u00a1-\u00bf\u2010-\u2027\u2030-\u205e]', '', 'g') AS stripped
    FROM (SELECT replace(moderation.fold(name), ' ', '') AS folded) f
  ) s
$$;
REVOKE ALL ON FUNCTION moderation.clean_display_name(text), moderation.name_key(text) FROM PUBLIC;

ALTER TABLE public.profiles
  -- moderation.name_key(display_name), kept by the trigger below.
  ADD COLUMN name_key text,
  -- When the account was confirmed; the profile is public from then on.
  ADD COLUMN confirmed_at timestamptz;
CREATE INDEX profiles_name_key ON public.profiles (name_key);

CREATE FUNCTION moderation.set_name_key() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  NEW.name_key := moderation.name_key(NEW.display_name);
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION moderation.set_name_key() FROM PUBLIC;
CREATE TRIGGER profiles_name_key BEFORE INSERT OR UPDATE OF display_name ON public.profiles
  FOR EACH ROW EXECUTE FUNCTION moderation.set_name_key();

-- Whether a name is held by another account than `owner`: a confirmed one,
-- or one made within the last day (its owner may still be on the way to
-- the confirmation mail).
CREATE FUNCTION moderation.display_name_taken(name text, owner uuid) RETURNS boolean
LANGUAGE sql STABLE SET search_path = '' AS $$
  SELECT EXISTS (
    SELECT 1 FROM public.profiles p
    WHERE p.name_key = moderation.name_key(name) AND p.id IS DISTINCT FROM owner
      AND (p.confirmed_at IS NOT NULL OR p.created_at > now() - interval '1 day'))
$$;

-- The name an account gets for the name it asked for: the cleaned name when
-- nobody holds it, else the cleaned name with "#" and four random digits
-- (six once many are taken), cut so the whole stays within 40 characters.
-- Concurrent sign-ups for one name wait for each other (the lock is held
-- to the end of the transaction that makes the profile).
CREATE FUNCTION moderation.available_display_name(wanted text, owner uuid) RETURNS text
LANGUAGE plpgsql VOLATILE SET search_path = '' AS $$
DECLARE
  base text := moderation.clean_display_name(wanted);
  candidate text;
  suffix text;
  tries integer := 0;
BEGIN
  IF moderation.fold(base) = '' THEN
    base := 'Player';
  ELSE
    candidate := base;
  END IF;
  LOOP
    IF candidate IS NOT NULL THEN
      PERFORM pg_advisory_xact_lock(hashtext('orvane.display_name'), hashtext(moderation.name_key(candidate)));
      IF NOT moderation.display_name_taken(candidate, owner) THEN
        RETURN candidate;
      END IF;
    END IF;
    tries := tries + 1;
    IF tries > 60 THEN
      RAISE EXCEPTION 'no free display name for "%"', base;
    END IF;
    suffix := CASE WHEN tries <= 20 THEN '#' || lpad((floor(random() * 10000))::int::text, 4, '0')
                   ELSE '#' || lpad((floor(random() * 1000000))::int::text, 6, '0') END;
    candidate := btrim(left(base, 40 - length(suffix))) || suffix;
  END LOOP;
END $$;
REVOKE ALL ON FUNCTION moderation.display_name_taken(text, uuid), moderation.available_display_name(text, uuid) FROM PUBLIC;

-- Every account gets a profile, whichever way it was made, with a name by
-- the rule above (a "display_name" that is not a text counts as none);
-- public once the account is confirmed.
CREATE OR REPLACE FUNCTION public.handle_new_user() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  INSERT INTO public.profiles (id, display_name, confirmed_at, joined_at, created_at)
  VALUES (NEW.id,
          moderation.available_display_name(
            CASE WHEN jsonb_typeof(NEW.raw_user_meta_data -> 'display_name') = 'string' THEN NEW.raw_user_meta_data ->> 'display_name' END,
            NEW.id),
          NEW.email_confirmed_at, NEW.created_at, NEW.created_at)
  ON CONFLICT (id) DO NOTHING;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION public.handle_new_user() FROM PUBLIC, anon, authenticated, service_role;

-- Confirming an account makes its profile public. A name that another
-- account took meanwhile (after this one's day of holding it) gets its
-- suffix now, so no two public profiles share a name.
CREATE FUNCTION public.handle_user_confirmed() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = '' AS $$
BEGIN
  UPDATE public.profiles p
  SET confirmed_at = NEW.email_confirmed_at,
      display_name = CASE WHEN NEW.email_confirmed_at IS NOT NULL AND moderation.display_name_taken(p.display_name, p.id)
                          THEN moderation.available_display_name(p.display_name, p.id) ELSE p.display_name END
  WHERE p.id = NEW.id;
  RETURN NEW;
END $$;
REVOKE ALL ON FUNCTION public.handle_user_confirmed() FROM PUBLIC, anon, authenticated, service_role;
CREATE TRIGGER on_auth_user_confirmed AFTER UPDATE OF email_confirmed_at ON auth.users
  FOR EACH ROW WHEN (OLD.email_confirmed_at IS DISTINCT FROM NEW.email_confirmed_at)
  EXECUTE FUNCTION public.handle_user_confirmed();

-- The profiles there are: confirmed ones become public. Their names are
-- held to the rule, oldest confirmed account first, so the player who had a
-- name first keeps it and a later namesake gets the suffix. A name that was
-- the local part of the e-mail address (given when no name was chosen)
-- becomes "Player" with a suffix.
UPDATE public.profiles p SET confirmed_at = u.email_confirmed_at FROM auth.users u WHERE u.id = p.id;
UPDATE public.profiles SET name_key = NULL;
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN
    SELECT p.id, p.display_name, u.email, u.raw_user_meta_data ->> 'display_name' AS chosen
    FROM public.profiles p JOIN auth.users u ON u.id = p.id
    ORDER BY p.confirmed_at IS NULL, p.confirmed_at, p.created_at, p.id
  LOOP
    UPDATE public.profiles
    SET display_name = moderation.available_display_name(
          CASE WHEN nullif(btrim(r.chosen), '') IS NULL AND r.display_name = split_part(r.email, '@', 1) THEN NULL
               ELSE r.display_name END,
          r.id)
    WHERE id = r.id;
  END LOOP;
END $$;

-- Public means confirmed.
DROP POLICY profiles_read ON public.profiles;
CREATE POLICY profiles_read ON public.profiles FOR SELECT TO anon, authenticated USING (confirmed_at IS NOT NULL);

-- What the website's sign-up page tells the player: {"name": the display
-- name, "asked": the name asked for, cleaned}. The name is the profile's for
-- an account that exists; for a made-up answer (Auth answers a sign-up for
-- an address that already has a confirmed account with a user that does not
-- exist, so that sign-up does not tell who has an account) it is the name
-- the rule would give now, so that the page looks the same either way.
CREATE FUNCTION public.sign_up_name(user_id uuid, requested text) RETURNS jsonb
LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = '' AS $$
  SELECT jsonb_build_object(
    'name', coalesce(
      (SELECT p.display_name FROM public.profiles p WHERE p.id = sign_up_name.user_id),
      moderation.available_display_name(requested, NULL)),
    'asked', moderation.clean_display_name(requested))
$$;
REVOKE ALL ON FUNCTION public.sign_up_name(uuid, text) FROM PUBLIC, anon, authenticated;
GRANT EXECUTE ON FUNCTION public.sign_up_name(uuid, text) TO service_role;
