-- What a new hosted project already has before any of our migrations: its
-- request roles, the auth schema with auth.uid(), the default privileges
-- that grant everything on new objects in public to the request roles, and
-- an empty realtime publication. The project's own SQL
-- (supabase/migrations) is applied on top of this, as it is on the hosted
-- service.
--
-- Session settings: devstack.pg_password (the authenticator's password) and
-- devstack.owner_role (the role that applies the migrations; on the hosted
-- service that is postgres).

-- Roles are shared by every database of the cluster; made once.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN
    CREATE ROLE anon NOLOGIN NOINHERIT;
    CREATE ROLE authenticated NOLOGIN NOINHERIT;
    CREATE ROLE service_role NOLOGIN NOINHERIT BYPASSRLS;
    -- The gateway logs in as authenticator, which holds no rights of its
    -- own and switches to one of the three request roles per transaction.
    EXECUTE format('CREATE ROLE authenticator LOGIN NOINHERIT PASSWORD %L', current_setting('devstack.pg_password'));
    GRANT anon, authenticated, service_role TO authenticator;
  END IF;
END $$;

CREATE SCHEMA extensions;
CREATE EXTENSION pgcrypto WITH SCHEMA extensions;
GRANT USAGE ON SCHEMA extensions TO anon, authenticated, service_role;

CREATE SCHEMA auth;
GRANT USAGE ON SCHEMA auth TO anon, authenticated, service_role;

CREATE TABLE auth.users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  aud text NOT NULL DEFAULT 'authenticated',
  role text NOT NULL DEFAULT 'authenticated',
  email text NOT NULL,
  encrypted_password text NOT NULL,
  email_confirmed_at timestamptz,
  -- SHA-256 of the token in the confirmation link, while one is open.
  confirmation_token text,
  confirmation_sent_at timestamptz,
  raw_app_meta_data jsonb NOT NULL DEFAULT '{"provider": "email", "providers": ["email"]}',
  raw_user_meta_data jsonb NOT NULL DEFAULT '{}',
  last_sign_in_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX users_email_key ON auth.users (lower(email));

CREATE TABLE auth.sessions (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL REFERENCES auth.users ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  refreshed_at timestamptz
);

-- Only a hash of each refresh token is kept, so the table alone signs
-- nobody in. A rotated token keeps its successor sealed with a key derived
-- from the rotated token itself: whoever still holds the rotated token (a
-- page that never stored the refresh answer) gets the current session back,
-- and the table alone still gives nothing away.
CREATE TABLE auth.refresh_tokens (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  token_hash text NOT NULL UNIQUE,
  session_id uuid NOT NULL REFERENCES auth.sessions ON DELETE CASCADE,
  parent_id bigint REFERENCES auth.refresh_tokens ON DELETE SET NULL,
  revoked boolean NOT NULL DEFAULT false,
  revoked_at timestamptz,
  successor_sealed text,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX refresh_tokens_session_id ON auth.refresh_tokens (session_id);

CREATE FUNCTION auth.jwt() RETURNS jsonb LANGUAGE sql STABLE AS $$
  SELECT coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb
$$;
CREATE FUNCTION auth.uid() RETURNS uuid LANGUAGE sql STABLE AS $$
  SELECT nullif(auth.jwt() ->> 'sub', '')::uuid
$$;
CREATE FUNCTION auth.role() RETURNS text LANGUAGE sql STABLE AS $$
  SELECT auth.jwt() ->> 'role'
$$;
GRANT EXECUTE ON FUNCTION auth.jwt(), auth.uid(), auth.role() TO anon, authenticated, service_role;

-- The project owner works in public and may hang triggers on auth.users,
-- as on the hosted service.
DO $$ BEGIN
  EXECUTE format('GRANT USAGE ON SCHEMA auth TO %I', current_setting('devstack.owner_role'));
  EXECUTE format('GRANT SELECT, REFERENCES, TRIGGER ON auth.users TO %I', current_setting('devstack.owner_role'));
  EXECUTE format('GRANT ALL ON SCHEMA public TO %I', current_setting('devstack.owner_role'));
  EXECUTE format('GRANT USAGE ON SCHEMA public TO anon, authenticated, service_role');
  EXECUTE format('ALTER DEFAULT PRIVILEGES FOR ROLE %I IN SCHEMA public GRANT ALL ON TABLES TO anon, authenticated, service_role', current_setting('devstack.owner_role'));
  EXECUTE format('ALTER DEFAULT PRIVILEGES FOR ROLE %I IN SCHEMA public GRANT ALL ON SEQUENCES TO anon, authenticated, service_role', current_setting('devstack.owner_role'));
  EXECUTE format('ALTER DEFAULT PRIVILEGES FOR ROLE %I IN SCHEMA public GRANT ALL ON FUNCTIONS TO anon, authenticated, service_role', current_setting('devstack.owner_role'));
END $$;

-- Empty until the project adds its tables.
CREATE PUBLICATION supabase_realtime;
DO $$ BEGIN
  EXECUTE format('ALTER PUBLICATION supabase_realtime OWNER TO %I', current_setting('devstack.owner_role'));
END $$;
