-- Demo data: accounts with varied ranks and characters (confirmed, so they
-- sign in at once), a barred account, a global channel with more than a
-- page of history, and a second channel for the tests of filters. Every demo account
-- signs in with the demo password setting; app metadata marks them so the
-- start command can list them.
CREATE TEMP TABLE demo_accounts (
  id uuid, email text, display_name text,
  xp_level int, xp_title text, xp_total bigint,
  classic_name text, classic_level int, classic_race text, classic_class text, classic_realm text, classic_region text,
  class_color_hex text, name_color text, status_text text, bio text, joined_at timestamptz
) ON COMMIT DROP;

INSERT INTO demo_accounts VALUES
  ('a11ce000-0000-4000-8000-000000000001', 'ayla@orvane.test', 'Ayla', 42, 'Warden of the Grove', 18400,
   'Aylareth', 60, 'Night Elf', 'Hunter', 'Mirage Raceway', 'EU', '#AAD372', NULL,
   'Farming Lucifron tonight', 'Hunter main since vanilla. Ask me about pet training.', '2025-03-05T12:00:00Z'),
  ('b0b1e000-0000-4000-8000-000000000002', 'borin@orvane.test', 'Borin', 17, 'Wanderer', 3200,
   'Borinhammer', 45, 'Dwarf', 'Paladin', 'Whitemane', 'US', '#F48CBA', NULL,
   NULL, NULL, '2025-06-20T18:30:00Z'),
  ('c1a2e000-0000-4000-8000-000000000003', 'cyra@orvane.test', 'Cyra', NULL, NULL, 0,
   'Cyrafrost', NULL, NULL, NULL, 'Firemaw', NULL, NULL, '#8b5cf6',
   NULL, NULL, '2025-09-01T08:15:00Z'),
  ('d0e5e000-0000-4000-8000-000000000004', 'dex@orvane.test', 'Dex', NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL),
  ('ba55ed00-0000-4000-8000-000000000005', 'barred@orvane.test', 'Muted Max', 3, 'Newcomer', 150,
   'Maxroll', 12, 'Orc', 'Warrior', 'Gehennas', 'EU', '#C69B6D', NULL,
   NULL, NULL, '2025-11-11T11:11:00Z');

INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_app_meta_data, raw_user_meta_data, created_at)
SELECT id, email, extensions.crypt(current_setting('devstack.demo_password'), extensions.gen_salt('bf', 8)), now(),
       '{"provider": "email", "providers": ["email"], "demo": true}',
       jsonb_build_object('display_name', display_name),
       coalesce(joined_at, now() - interval '2 days')
FROM demo_accounts;

UPDATE public.profiles p SET
  xp_level = d.xp_level, xp_title = d.xp_title, xp_total = d.xp_total,
  classic_name = d.classic_name, classic_level = d.classic_level, classic_race = d.classic_race,
  classic_class = d.classic_class, classic_realm = d.classic_realm, classic_region = d.classic_region,
  class_color_hex = d.class_color_hex, name_color = d.name_color,
  status_text = d.status_text, bio = d.bio, joined_at = d.joined_at
FROM demo_accounts d WHERE p.id = d.id;

INSERT INTO moderation.chat_bans (user_id, reason)
VALUES ('ba55ed00-0000-4000-8000-000000000005', 'Demo account: barred from chatting');

-- 60 messages in global, one a minute up to now, by the four chatting accounts.
WITH lines(n, content) AS (
  SELECT row_number() OVER (), c FROM unnest(ARRAY[
    'Anyone up for Molten Core tonight?',
    'LF2M Scarlet Monastery, need healer',
    'gz on the ding!',
    'Is the auction house down for anyone else?',
    'Whitemane queue is 40 minutes again',
    'Just got my epic mount, finally',
    'Any mages around for a portal to Darnassus?',
    'Trading Arcanite bars, whisper me',
    'Onyxia reset is tomorrow, right?',
    'ty for the run everyone',
    'How do I get to Blackrock Depths from Ironforge?',
    'Hunters: do you still feed your pets?',
    'Warlock LFG for Stratholme live',
    'That world boss spawn was wild',
    'brb, dinner'
  ]) AS c
)
INSERT INTO public.messages (channel, content, user_id, created_at)
SELECT 'global',
       (SELECT content FROM lines WHERE n = 1 + (g % 15)),
       (ARRAY['a11ce000-0000-4000-8000-000000000001', 'b0b1e000-0000-4000-8000-000000000002',
              'c1a2e000-0000-4000-8000-000000000003', 'd0e5e000-0000-4000-8000-000000000004']::uuid[])[1 + (g % 4)],
       now() - make_interval(mins => 61 - g)
FROM generate_series(1, 60) AS g;

INSERT INTO public.channels (id, key, title)
VALUES ('5b0f6c2e-8f51-4f0e-9c57-3c1d2f7a9e11', 'trade', 'Trade');
INSERT INTO public.messages (channel, content, user_id, created_at) VALUES
  ('trade', 'WTS Lionheart Helm, offers', 'b0b1e000-0000-4000-8000-000000000002', now() - interval '30 minutes'),
  ('trade', 'WTB Black Lotus', 'a11ce000-0000-4000-8000-000000000001', now() - interval '20 minutes');
