-- When a rotated refresh token was used, so a refresh that raced a page
-- unload (the new token never stored) can be told from a replayed token.
ALTER TABLE auth.refresh_tokens ADD COLUMN revoked_at timestamptz;
