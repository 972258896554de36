-- Requests with the public key alone get one second per statement (the
-- hosted default is three). The pages read only when signed in; what is read
-- with the public key (the website's feed, at most 2,000 lines by their
-- index) takes milliseconds. A second lets those reads through while no
-- anonymous filter (a pattern match written to backtrack over messages, say)
-- can hold the database for long. The REST API applies a role's settings to
-- every request it makes as that role, once told to reload them.
--
-- Setting a role's parameters needs a role that may alter roles (the
-- project's postgres role may). Without that right the migration goes on and
-- says what to run in the dashboard's SQL editor.
DO $$
BEGIN
  ALTER ROLE anon SET statement_timeout = '1s';
EXCEPTION WHEN insufficient_privilege THEN
  RAISE WARNING 'the public key''s statement time limit was not set (%); run in the SQL editor: alter role anon set statement_timeout = ''1s''; notify pgrst, ''reload config'';', SQLERRM;
END $$;
NOTIFY pgrst, 'reload config';
