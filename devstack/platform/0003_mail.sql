-- The hosted auth server mails confirmation links; the stand-in sends no
-- mail and keeps each one here instead (and prints it in its log).
CREATE TABLE devstack.mail (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  recipient text NOT NULL,
  subject text NOT NULL,
  link text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
