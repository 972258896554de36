-- One folding of text for every rule that compares what players write, so
-- that what looks alike is alike to the rules:
--
--   moderation.fold(text)      the folded form (see below); the word list,
--                              the repeat rule, the link rule and the name
--                              rule (20261217000200) all compare it
--   moderation.words_of(text)  the words of the folded form, digits and
--                              signs standing for letters mapped
--   moderation.link_domains    the top-level names a bare address may end in
--   moderation.has_link(text)  whether the folded form holds a web address
--   moderation.review(id)      the rules on one pending message, now on
--                              folded text; a line blank once folded is
--                              refused; the repeat rule compares with every
--                              line the player had approved in its window
--
-- None of it depends on the database's locale: the letters it maps are
-- listed in both cases, and every character class is spelt out.

-- The folded form of a text:
--   1. compatibility decomposition (NFKD): full-width, styled, circled and
--      super- or subscript letters and digits become plain ones, accented
--      letters a letter and its marks;
--   2. removed: every combining mark, format character and default-ignorable
--      code point (zero-width spaces and joiners, U+2060, soft hyphens,
--      U+FEFF, bidirectional controls such as U+202E, variation selectors,
--      tag characters, the Hangul fillers such as U+3164 that draw nothing)
--      and U+2800, the blank braille pattern. The class below is Unicode's
--      Default_Ignorable_Code_Point, Cf and M with U+2800, written out as
--      Node 20 lists them (/[\p{Default_Ignorable_Code_Point}\p{Cf}\p{M}]/u);
--   3. every run of white space and control characters one space;
--   4. look-alike letters of other scripts (Cyrillic, Greek, Armenian, small
--      capitals and IPA letters, regional indicators) mapped to the Latin
--      letter they show, in lower case; the ideographic full stop to a dot;
--   5. ß, æ, œ and þ spelt out; blanks at both ends removed.
-- It keeps digits and punctuation: the word list maps digits inside words
-- itself, and the link rule needs the dots.
--
-- Changing this function changes what every stored comparison meant: the
-- name keys of public.profiles are recomputed by the migration that changes
-- it (UPDATE public.profiles SET name_key = moderation.name_key(display_name)).
CREATE FUNCTION moderation.fold(body text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT btrim(
    replace(replace(replace(replace(
      translate(
        lower(translate(
          regexp_replace(
            regexp_replace(normalize(coalesce(body, ''), NFKD),
              '['
              '\u00ad\u0300-\u036f\u0483-\u0489\u0591-\u05bd\u05bf\u05c1\u05c2\u05c4\u05c5\u05c7\u0600-\u0605'
              '\u0610-\u061a\u061c\u064b-\u065f\u0670\u06d6-\u06dd\u06df-\u06e4\u06e7\u06e8\u06ea-\u06ed\u070f'
              '\u0711\u0730-\u074a\u07a6-\u07b0\u07eb-\u07f3\u07fd\u0816-\u0819\u081b-\u0823\u0825-\u0827'
              '\u0829-\u082d\u0859-\u085b\u0890\u0891\u0897-\u089f\u08ca-\u0903\u093a-\u093c\u093e-\u094f'
              '\u0951-\u0957\u0962\u0963\u0981-\u0983\u09bc\u09be-\u09c4\u09c7\u09c8\u09cb-\u09cd\u09d7\u09e2\u09e3'
              '\u09fe\u0a01-\u0a03\u0a3c\u0a3e-\u0a42\u0a47\u0a48\u0a4b-\u0a4d\u0a51\u0a70\u0a71\u0a75\u0a81-\u0a83'
              '\u0abc\u0abe-\u0ac5\u0ac7-\u0ac9\u0acb-\u0acd\u0ae2\u0ae3\u0afa-\u0aff\u0b01-\u0b03\u0b3c'
              '\u0b3e-\u0b44\u0b47\u0b48\u0b4b-\u0b4d\u0b55-\u0b57\u0b62\u0b63\u0b82\u0bbe-\u0bc2\u0bc6-\u0bc8'
              '\u0bca-\u0bcd\u0bd7\u0c00-\u0c04\u0c3c\u0c3e-\u0c44\u0c46-\u0c48\u0c4a-\u0c4d\u0c55\u0c56'
              '\u0c62\u0c63\u0c81-\u0c83\u0cbc\u0cbe-\u0cc4\u0cc6-\u0cc8\u0cca-\u0ccd\u0cd5\u0cd6\u0ce2\u0ce3\u0cf3'
              '\u0d00-\u0d03\u0d3b\u0d3c\u0d3e-\u0d44\u0d46-\u0d48\u0d4a-\u0d4d\u0d57\u0d62\u0d63\u0d81-\u0d83'
              '\u0dca\u0dcf-\u0dd4\u0dd6\u0dd8-\u0ddf\u0df2\u0df3\u0e31\u0e34-\u0e3a\u0e47-\u0e4e\u0eb1'
              '\u0eb4-\u0ebc\u0ec8-\u0ece\u0f18\u0f19\u0f35\u0f37\u0f39\u0f3e\u0f3f\u0f71-\u0f84\u0f86\u0f87'
              '\u0f8d-\u0f97\u0f99-\u0fbc\u0fc6\u102b-\u103e\u1056-\u1059\u105e-\u1060\u1062-\u1064\u1067-\u106d'
              '\u1071-\u1074\u1082-\u108d\u108f\u109a-\u109d\u115f\u1160\u135d-\u135f\u1712-\u1715\u1732-\u1734'
              '\u1752\u1753\u1772\u1773\u17b4-\u17d3\u17dd\u180b-\u180f\u1885\u1886\u18a9\u1920-\u192b\u1930-\u193b'
              '\u1a17-\u1a1b\u1a55-\u1a5e\u1a60-\u1a7c\u1a7f\u1ab0-\u1add\u1ae0-\u1aeb\u1b00-\u1b04\u1b34-\u1b44'
              '\u1b6b-\u1b73\u1b80-\u1b82\u1ba1-\u1bad\u1be6-\u1bf3\u1c24-\u1c37\u1cd0-\u1cd2\u1cd4-\u1ce8\u1ced'
              '\u1cf4\u1cf7-\u1cf9\u1dc0-\u1dff\u200b-\u200f\u202a-\u202e\u2060-\u206f\u20d0-\u20f0\u2800'
              '\u2cef-\u2cf1\u2d7f\u2de0-\u2dff\u302a-\u302f\u3099\u309a\u3164\ua66f-\ua672\ua674-\ua67d'
              '\ua69e\ua69f\ua6f0\ua6f1\ua802\ua806\ua80b\ua823-\ua827\ua82c\ua880\ua881\ua8b4-\ua8c5\ua8e0-\ua8f1'
              '\ua8ff\ua926-\ua92d\ua947-\ua953\ua980-\ua983\ua9b3-\ua9c0\ua9e5\uaa29-\uaa36\uaa43\uaa4c\uaa4d'
              '\uaa7b-\uaa7d\uaab0\uaab2-\uaab4\uaab7\uaab8\uaabe\uaabf\uaac1\uaaeb-\uaaef\uaaf5\uaaf6\uabe3-\uabea'
              '\uabec\uabed\ufb1e\ufe00-\ufe0f\ufe20-\ufe2f\ufeff\uffa0\ufff0-\ufffb\U000101fd\U000102e0'
              '\U00010376-\U0001037a\U00010a01-\U00010a03\U00010a05\U00010a06\U00010a0c-\U00010a0f'
              '\U00010a38-\U00010a3a\U00010a3f\U00010ae5\U00010ae6\U00010d24-\U00010d27\U00010d69-\U00010d6d'
              '\U00010eab\U00010eac\U00010efa-\U00010eff\U00010f46-\U00010f50\U00010f82-\U00010f85'
              '\U00011000-\U00011002\U00011038-\U00011046\U00011070\U00011073\U00011074\U0001107f-\U00011082'
              '\U000110b0-\U000110ba\U000110bd\U000110c2\U000110cd\U00011100-\U00011102\U00011127-\U00011134'
              '\U00011145\U00011146\U00011173\U00011180-\U00011182\U000111b3-\U000111c0\U000111c9-\U000111cc'
              '\U000111ce\U000111cf\U0001122c-\U00011237\U0001123e\U00011241\U000112df-\U000112ea'
              '\U00011300-\U00011303\U0001133b\U0001133c\U0001133e-\U00011344\U00011347\U00011348'
              '\U0001134b-\U0001134d\U00011357\U00011362\U00011363\U00011366-\U0001136c\U00011370-\U00011374'
              '\U000113b8-\U000113c0\U000113c2\U000113c5\U000113c7-\U000113ca\U000113cc-\U000113d0\U000113d2'
              '\U000113e1\U000113e2\U00011435-\U00011446\U0001145e\U000114b0-\U000114c3\U000115af-\U000115b5'
              '\U000115b8-\U000115c0\U000115dc\U000115dd\U00011630-\U00011640\U000116ab-\U000116b7'
              '\U0001171d-\U0001172b\U0001182c-\U0001183a\U00011930-\U00011935\U00011937\U00011938'
              '\U0001193b-\U0001193e\U00011940\U00011942\U00011943\U000119d1-\U000119d7\U000119da-\U000119e0'
              '\U000119e4\U00011a01-\U00011a0a\U00011a33-\U00011a39\U00011a3b-\U00011a3e\U00011a47'
              '\U00011a51-\U00011a5b\U00011a8a-\U00011a99\U00011b60-\U00011b67\U00011c2f-\U00011c36'
              '\U00011c38-\U00011c3f\U00011c92-\U00011ca7\U00011ca9-\U00011cb6\U00011d31-\U00011d36\U00011d3a'
              '\U00011d3c\U00011d3d\U00011d3f-\U00011d45\U00011d47\U00011d8a-\U00011d8e\U00011d90\U00011d91'
              '\U00011d93-\U00011d97\U00011ef3-\U00011ef6\U00011f00\U00011f01\U00011f03\U00011f34-\U00011f3a'
              '\U00011f3e-\U00011f42\U00011f5a\U00013430-\U00013440\U00013447-\U00013455\U0001611e-\U0001612f'
              '\U00016af0-\U00016af4\U00016b30-\U00016b36\U00016f4f\U00016f51-\U00016f87\U00016f8f-\U00016f92'
              '\U00016fe4\U00016ff0\U00016ff1\U0001bc9d\U0001bc9e\U0001bca0-\U0001bca3\U0001cf00-\U0001cf2d'
              '\U0001cf30-\U0001cf46\U0001d165-\U0001d169\U0001d16d-\U0001d182\U0001d185-\U0001d18b'
              '\U0001d1aa-\U0001d1ad\U0001d242-\U0001d244\U0001da00-\U0001da36\U0001da3b-\U0001da6c\U0001da75'
              '\U0001da84\U0001da9b-\U0001da9f\U0001daa1-\U0001daaf\U0001e000-\U0001e006\U0001e008-\U0001e018'
              '\U0001e01b-\U0001e021\U0001e023\U0001e024\U0001e026-\U0001e02a\U0001e08f\U0001e130-\U0001e136'
              '\U0001e2ae\U0001e2ec-\U0001e2ef\U0001e4ec-\U0001e4ef\U0001e5ee\U0001e5ef\U0001e6e3\U0001e6e6'
              '\U0001e6ee\U0001e6ef\U0001e6f5\U0001e8d0-\U0001e8d6\U0001e944-\U0001e94a\U000e0000-\U000e0fff'
              ']', '', 'g'),
            '[\u0001-\u0020\u007f-\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+', ' ', 'g'),
          'АВЕКМНОРСТУХЅІЈӀҮҺΑΒΕΖΗΙΚΜΝΟΡΤΥΧŁØĐĦŦƗՍՕ',
          'abekmhopctyxsijlyhabezhikmnoptyxlodhtiuo')),
        'авекмнорстухѕіјӏԁԛԝһүѵьпαβγεηικνορτυχωϲςϳμıȷłøđħŧƀɨɑɡɩʏʀɪʟɴʙɢʜᴀᴄᴅᴇᴊᴋᴍᴏᴘᴛᴜᴠᴡᴢꜰꜱƒɵօսհո🇦🇧🇨🇩🇪🇫🇬🇭🇮🇯🇰🇱🇲🇳🇴🇵🇶🇷🇸🇹🇺🇻🇼🇽🇾🇿。',
        'abekmhopctyxsijldqwhyvbnabyenikvoptuxwccjuijlodhtbiagiyrilnbghacdejkmoptuvwzfsfoouhnabcdefghijklmnopqrstuvwxyz.'),
      'ß', 'ss'), 'æ', 'ae'), 'œ', 'oe'), 'þ', 'th'))
$$;
REVOKE ALL ON FUNCTION moderation.fold(text) FROM PUBLIC;

-- The words of a text as the word list compares them: the folded form split
-- at everything that is not a letter or a digit, and inside a word with a
-- letter the digits and signs used for letters ("sp4m", "$cam") mapped.
CREATE OR REPLACE FUNCTION moderation.words_of(body text) RETURNS text[]
LANGUAGE sql IMMUTABLE PARALLEL SAFE SET search_path = '' AS $$
  SELECT coalesce(array_agg(DISTINCT word ORDER BY word), '{}')
  FROM (
    SELECT replace(replace(
             CASE WHEN token ~ '[a-z]' THEN translate(token, '013457@$', 'oieastas') ELSE token END,
             '@', ''), '$', '') AS word
    FROM regexp_split_to_table(
      moderation.fold(body),
      '[^a-z0-9@$\u00c0-\u024f\u0370-\u03ff\u0400-\u04ff\u0590-\u06ff\u0900-\u0dff\u0e00-\u0e7f\u1100-\u11ff\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af]+'
    ) AS token
  ) words
  WHERE word <> ''
$$;
-- The stored forms of the word list follow the new folding.
UPDATE moderation.blocked_words SET word = word;

-- The top-level names a bare address ("example.shop") may end in: every
-- top-level name of the DNS root written in ASCII, as the public suffix list
-- of February 2023 names them. A community adds a newer one with
-- insert into moderation.link_domains (name) values ('...');
CREATE TABLE moderation.link_domains (
  name text PRIMARY KEY CHECK (name ~ '^[a-z0-9-]{2,63}$')
);
INSERT INTO moderation.link_domains (name) VALUES
  ('aaa'), ('aarp'), ('abarth'), ('abb'), ('abbott'), ('abbvie'), ('abc'), ('able'), ('abogado'),
  ('abudhabi'), ('ac'), ('academy'), ('accenture'), ('accountant'), ('accountants'), ('aco'), ('actor'),
  ('ad'), ('ads'), ('adult'), ('ae'), ('aeg'), ('aero'), ('aetna'), ('af'), ('afl'), ('africa'), ('ag'),
  ('agakhan'), ('agency'), ('ai'), ('aig'), ('airbus'), ('airforce'), ('airtel'), ('akdn'), ('al'),
  ('alfaromeo'), ('alibaba'), ('alipay'), ('allfinanz'), ('allstate'), ('ally'), ('alsace'), ('alstom'),
  ('am'), ('amazon'), ('americanexpress'), ('americanfamily'), ('amex'), ('amfam'), ('amica'), ('amsterdam'),
  ('analytics'), ('android'), ('anquan'), ('anz'), ('ao'), ('aol'), ('apartments'), ('app'), ('apple'),
  ('aq'), ('aquarelle'), ('ar'), ('arab'), ('aramco'), ('archi'), ('army'), ('arpa'), ('art'), ('arte'),
  ('as'), ('asda'), ('asia'), ('associates'), ('at'), ('athleta'), ('attorney'), ('au'), ('auction'),
  ('audi'), ('audible'), ('audio'), ('auspost'), ('author'), ('auto'), ('autos'), ('avianca'), ('aw'),
  ('aws'), ('ax'), ('axa'), ('az'), ('azure'), ('ba'), ('baby'), ('baidu'), ('banamex'), ('bananarepublic'),
  ('band'), ('bank'), ('bar'), ('barcelona'), ('barclaycard'), ('barclays'), ('barefoot'), ('bargains'),
  ('baseball'), ('basketball'), ('bauhaus'), ('bayern'), ('bb'), ('bbc'), ('bbt'), ('bbva'), ('bcg'), ('bcn'),
  ('be'), ('beats'), ('beauty'), ('beer'), ('bentley'), ('berlin'), ('best'), ('bestbuy'), ('bet'), ('bf'),
  ('bg'), ('bh'), ('bharti'), ('bi'), ('bible'), ('bid'), ('bike'), ('bing'), ('bingo'), ('bio'), ('biz'),
  ('bj'), ('black'), ('blackfriday'), ('blockbuster'), ('blog'), ('bloomberg'), ('blue'), ('bm'), ('bms'),
  ('bmw'), ('bn'), ('bnpparibas'), ('bo'), ('boats'), ('boehringer'), ('bofa'), ('bom'), ('bond'), ('boo'),
  ('book'), ('booking'), ('bosch'), ('bostik'), ('boston'), ('bot'), ('boutique'), ('box'), ('br'),
  ('bradesco'), ('bridgestone'), ('broadway'), ('broker'), ('brother'), ('brussels'), ('bs'), ('bt'),
  ('build'), ('builders'), ('business'), ('buy'), ('buzz'), ('bv'), ('bw'), ('by'), ('bz'), ('bzh'), ('ca'),
  ('cab'), ('cafe'), ('cal'), ('call'), ('calvinklein'), ('cam'), ('camera'), ('camp'), ('canon'),
  ('capetown'), ('capital'), ('capitalone'), ('car'), ('caravan'), ('cards'), ('care'), ('career'),
  ('careers'), ('cars'), ('casa'), ('case'), ('cash'), ('casino'), ('cat'), ('catering'), ('catholic'),
  ('cba'), ('cbn'), ('cbre'), ('cbs'), ('cc'), ('cd'), ('center'), ('ceo'), ('cern'), ('cf'), ('cfa'),
  ('cfd'), ('cg'), ('ch'), ('chanel'), ('channel'), ('charity'), ('chase'), ('chat'), ('cheap'), ('chintai'),
  ('christmas'), ('chrome'), ('church'), ('ci'), ('cipriani'), ('circle'), ('cisco'), ('citadel'), ('citi'),
  ('citic'), ('city'), ('cityeats'), ('cl'), ('claims'), ('cleaning'), ('click'), ('clinic'), ('clinique'),
  ('clothing'), ('cloud'), ('club'), ('clubmed'), ('cm'), ('cn'), ('co'), ('coach'), ('codes'), ('coffee'),
  ('college'), ('cologne'), ('com'), ('comcast'), ('commbank'), ('community'), ('company'), ('compare'),
  ('computer'), ('comsec'), ('condos'), ('construction'), ('consulting'), ('contact'), ('contractors'),
  ('cooking'), ('cookingchannel'), ('cool'), ('coop'), ('corsica'), ('country'), ('coupon'), ('coupons'),
  ('courses'), ('cpa'), ('cr'), ('credit'), ('creditcard'), ('creditunion'), ('cricket'), ('crown'), ('crs'),
  ('cruise'), ('cruises'), ('cu'), ('cuisinella'), ('cv'), ('cw'), ('cx'), ('cy'), ('cymru'), ('cyou'),
  ('cz'), ('dabur'), ('dad'), ('dance'), ('data'), ('date'), ('dating'), ('datsun'), ('day'), ('dclk'),
  ('dds'), ('de'), ('deal'), ('dealer'), ('deals'), ('degree'), ('delivery'), ('dell'), ('deloitte'),
  ('delta'), ('democrat'), ('dental'), ('dentist'), ('desi'), ('design'), ('dev'), ('dhl'), ('diamonds'),
  ('diet'), ('digital'), ('direct'), ('directory'), ('discount'), ('discover'), ('dish'), ('diy'), ('dj'),
  ('dk'), ('dm'), ('dnp'), ('do'), ('docs'), ('doctor'), ('dog'), ('domains'), ('dot'), ('download'),
  ('drive'), ('dtv'), ('dubai'), ('dunlop'), ('dupont'), ('durban'), ('dvag'), ('dvr'), ('dz'), ('earth'),
  ('eat'), ('ec'), ('eco'), ('edeka'), ('edu'), ('education'), ('ee'), ('eg'), ('email'), ('emerck'),
  ('energy'), ('engineer'), ('engineering'), ('enterprises'), ('epson'), ('equipment'), ('ericsson'),
  ('erni'), ('es'), ('esq'), ('estate'), ('et'), ('etisalat'), ('eu'), ('eurovision'), ('eus'), ('events'),
  ('exchange'), ('expert'), ('exposed'), ('express'), ('extraspace'), ('fage'), ('fail'), ('fairwinds'),
  ('faith'), ('family'), ('fan'), ('fans'), ('farm'), ('farmers'), ('fashion'), ('fast'), ('fedex'),
  ('feedback'), ('ferrari'), ('ferrero'), ('fi'), ('fiat'), ('fidelity'), ('fido'), ('film'), ('final'),
  ('finance'), ('financial'), ('fire'), ('firestone'), ('firmdale'), ('fish'), ('fishing'), ('fit'),
  ('fitness'), ('fj'), ('flickr'), ('flights'), ('flir'), ('florist'), ('flowers'), ('fly'), ('fm'), ('fo'),
  ('foo'), ('food'), ('foodnetwork'), ('football'), ('ford'), ('forex'), ('forsale'), ('forum'),
  ('foundation'), ('fox'), ('fr'), ('free'), ('fresenius'), ('frl'), ('frogans'), ('frontdoor'), ('frontier'),
  ('ftr'), ('fujitsu'), ('fun'), ('fund'), ('furniture'), ('futbol'), ('fyi'), ('ga'), ('gal'), ('gallery'),
  ('gallo'), ('gallup'), ('game'), ('games'), ('gap'), ('garden'), ('gay'), ('gb'), ('gbiz'), ('gd'), ('gdn'),
  ('ge'), ('gea'), ('gent'), ('genting'), ('george'), ('gf'), ('gg'), ('ggee'), ('gh'), ('gi'), ('gift'),
  ('gifts'), ('gives'), ('giving'), ('gl'), ('glass'), ('gle'), ('global'), ('globo'), ('gm'), ('gmail'),
  ('gmbh'), ('gmo'), ('gmx'), ('gn'), ('godaddy'), ('gold'), ('goldpoint'), ('golf'), ('goo'), ('goodyear'),
  ('goog'), ('google'), ('gop'), ('got'), ('gov'), ('gp'), ('gq'), ('gr'), ('grainger'), ('graphics'),
  ('gratis'), ('green'), ('gripe'), ('grocery'), ('group'), ('gs'), ('gt'), ('gu'), ('guardian'), ('gucci'),
  ('guge'), ('guide'), ('guitars'), ('guru'), ('gw'), ('gy'), ('hair'), ('hamburg'), ('hangout'), ('haus'),
  ('hbo'), ('hdfc'), ('hdfcbank'), ('health'), ('healthcare'), ('help'), ('helsinki'), ('here'), ('hermes'),
  ('hgtv'), ('hiphop'), ('hisamitsu'), ('hitachi'), ('hiv'), ('hk'), ('hkt'), ('hm'), ('hn'), ('hockey'),
  ('holdings'), ('holiday'), ('homedepot'), ('homegoods'), ('homes'), ('homesense'), ('honda'), ('horse'),
  ('hospital'), ('host'), ('hosting'), ('hot'), ('hoteles'), ('hotels'), ('hotmail'), ('house'), ('how'),
  ('hr'), ('hsbc'), ('ht'), ('hu'), ('hughes'), ('hyatt'), ('hyundai'), ('ibm'), ('icbc'), ('ice'), ('icu'),
  ('id'), ('ie'), ('ieee'), ('ifm'), ('ikano'), ('il'), ('im'), ('imamat'), ('imdb'), ('immo'),
  ('immobilien'), ('in'), ('inc'), ('industries'), ('infiniti'), ('info'), ('ing'), ('ink'), ('institute'),
  ('insurance'), ('insure'), ('int'), ('international'), ('intuit'), ('investments'), ('io'), ('ipiranga'),
  ('iq'), ('ir'), ('irish'), ('is'), ('ismaili'), ('ist'), ('istanbul'), ('it'), ('itau'), ('itv'),
  ('jaguar'), ('java'), ('jcb'), ('je'), ('jeep'), ('jetzt'), ('jewelry'), ('jio'), ('jll'), ('jmp'), ('jnj'),
  ('jo'), ('jobs'), ('joburg'), ('jot'), ('joy'), ('jp'), ('jpmorgan'), ('jprs'), ('juegos'), ('juniper'),
  ('kaufen'), ('kddi'), ('ke'), ('kerryhotels'), ('kerrylogistics'), ('kerryproperties'), ('kfh'), ('kg'),
  ('ki'), ('kia'), ('kids'), ('kim'), ('kinder'), ('kindle'), ('kitchen'), ('kiwi'), ('km'), ('kn'),
  ('koeln'), ('komatsu'), ('kosher'), ('kp'), ('kpmg'), ('kpn'), ('kr'), ('krd'), ('kred'), ('kuokgroup'),
  ('kw'), ('ky'), ('kyoto'), ('kz'), ('la'), ('lacaixa'), ('lamborghini'), ('lamer'), ('lancaster'),
  ('lancia'), ('land'), ('landrover'), ('lanxess'), ('lasalle'), ('lat'), ('latino'), ('latrobe'), ('law'),
  ('lawyer'), ('lb'), ('lc'), ('lds'), ('lease'), ('leclerc'), ('lefrak'), ('legal'), ('lego'), ('lexus'),
  ('lgbt'), ('li'), ('lidl'), ('life'), ('lifeinsurance'), ('lifestyle'), ('lighting'), ('like'), ('lilly'),
  ('limited'), ('limo'), ('lincoln'), ('linde'), ('link'), ('lipsy'), ('live'), ('living'), ('lk'), ('llc'),
  ('llp'), ('loan'), ('loans'), ('locker'), ('locus'), ('lol'), ('london'), ('lotte'), ('lotto'), ('love'),
  ('lpl'), ('lplfinancial'), ('lr'), ('ls'), ('lt'), ('ltd'), ('ltda'), ('lu'), ('lundbeck'), ('luxe'),
  ('luxury'), ('lv'), ('ly'), ('ma'), ('macys'), ('madrid'), ('maif'), ('maison'), ('makeup'), ('man'),
  ('management'), ('mango'), ('map'), ('market'), ('marketing'), ('markets'), ('marriott'), ('marshalls'),
  ('maserati'), ('mattel'), ('mba'), ('mc'), ('mckinsey'), ('md'), ('me'), ('med'), ('media'), ('meet'),
  ('melbourne'), ('meme'), ('memorial'), ('men'), ('menu'), ('merckmsd'), ('mg'), ('mh'), ('miami'),
  ('microsoft'), ('mil'), ('mini'), ('mint'), ('mit'), ('mitsubishi'), ('mk'), ('ml'), ('mlb'), ('mls'),
  ('mma'), ('mn'), ('mo'), ('mobi'), ('mobile'), ('moda'), ('moe'), ('moi'), ('mom'), ('monash'), ('money'),
  ('monster'), ('mormon'), ('mortgage'), ('moscow'), ('moto'), ('motorcycles'), ('mov'), ('movie'), ('mp'),
  ('mq'), ('mr'), ('ms'), ('msd'), ('mt'), ('mtn'), ('mtr'), ('mu'), ('museum'), ('music'), ('mutual'),
  ('mv'), ('mw'), ('mx'), ('my'), ('mz'), ('na'), ('nab'), ('nagoya'), ('name'), ('natura'), ('navy'),
  ('nba'), ('nc'), ('ne'), ('nec'), ('net'), ('netbank'), ('netflix'), ('network'), ('neustar'), ('new'),
  ('news'), ('next'), ('nextdirect'), ('nexus'), ('nf'), ('nfl'), ('ng'), ('ngo'), ('nhk'), ('ni'), ('nico'),
  ('nike'), ('nikon'), ('ninja'), ('nissan'), ('nissay'), ('nl'), ('no'), ('nokia'), ('northwesternmutual'),
  ('norton'), ('now'), ('nowruz'), ('nowtv'), ('nr'), ('nra'), ('nrw'), ('ntt'), ('nu'), ('nyc'), ('nz'),
  ('obi'), ('observer'), ('office'), ('okinawa'), ('olayan'), ('olayangroup'), ('oldnavy'), ('ollo'), ('om'),
  ('omega'), ('one'), ('ong'), ('onion'), ('onl'), ('online'), ('ooo'), ('open'), ('oracle'), ('orange'),
  ('org'), ('organic'), ('origins'), ('osaka'), ('otsuka'), ('ott'), ('ovh'), ('pa'), ('page'), ('panasonic'),
  ('paris'), ('pars'), ('partners'), ('parts'), ('party'), ('passagens'), ('pay'), ('pccw'), ('pe'), ('pet'),
  ('pf'), ('pfizer'), ('ph'), ('pharmacy'), ('phd'), ('philips'), ('phone'), ('photo'), ('photography'),
  ('photos'), ('physio'), ('pics'), ('pictet'), ('pictures'), ('pid'), ('pin'), ('ping'), ('pink'),
  ('pioneer'), ('pizza'), ('pk'), ('pl'), ('place'), ('play'), ('playstation'), ('plumbing'), ('plus'),
  ('pm'), ('pn'), ('pnc'), ('pohl'), ('poker'), ('politie'), ('porn'), ('post'), ('pr'), ('pramerica'),
  ('praxi'), ('press'), ('prime'), ('pro'), ('prod'), ('productions'), ('prof'), ('progressive'), ('promo'),
  ('properties'), ('property'), ('protection'), ('pru'), ('prudential'), ('ps'), ('pt'), ('pub'), ('pw'),
  ('pwc'), ('py'), ('qa'), ('qpon'), ('quebec'), ('quest'), ('racing'), ('radio'), ('re'), ('read'),
  ('realestate'), ('realtor'), ('realty'), ('recipes'), ('red'), ('redstone'), ('redumbrella'), ('rehab'),
  ('reise'), ('reisen'), ('reit'), ('reliance'), ('ren'), ('rent'), ('rentals'), ('repair'), ('report'),
  ('republican'), ('rest'), ('restaurant'), ('review'), ('reviews'), ('rexroth'), ('rich'), ('richardli'),
  ('ricoh'), ('ril'), ('rio'), ('rip'), ('ro'), ('rocher'), ('rocks'), ('rodeo'), ('rogers'), ('room'),
  ('rs'), ('rsvp'), ('ru'), ('rugby'), ('ruhr'), ('run'), ('rw'), ('rwe'), ('ryukyu'), ('sa'), ('saarland'),
  ('safe'), ('safety'), ('sakura'), ('sale'), ('salon'), ('samsclub'), ('samsung'), ('sandvik'),
  ('sandvikcoromant'), ('sanofi'), ('sap'), ('sarl'), ('sas'), ('save'), ('saxo'), ('sb'), ('sbi'), ('sbs'),
  ('sc'), ('sca'), ('scb'), ('schaeffler'), ('schmidt'), ('scholarships'), ('school'), ('schule'),
  ('schwarz'), ('science'), ('scot'), ('sd'), ('se'), ('search'), ('seat'), ('secure'), ('security'),
  ('seek'), ('select'), ('sener'), ('services'), ('seven'), ('sew'), ('sex'), ('sexy'), ('sfr'), ('sg'),
  ('sh'), ('shangrila'), ('sharp'), ('shaw'), ('shell'), ('shia'), ('shiksha'), ('shoes'), ('shop'),
  ('shopping'), ('shouji'), ('show'), ('showtime'), ('si'), ('silk'), ('sina'), ('singles'), ('site'), ('sj'),
  ('sk'), ('ski'), ('skin'), ('sky'), ('skype'), ('sl'), ('sling'), ('sm'), ('smart'), ('smile'), ('sn'),
  ('sncf'), ('so'), ('soccer'), ('social'), ('softbank'), ('software'), ('sohu'), ('solar'), ('solutions'),
  ('song'), ('sony'), ('soy'), ('spa'), ('space'), ('sport'), ('spot'), ('sr'), ('srl'), ('ss'), ('st'),
  ('stada'), ('staples'), ('star'), ('statebank'), ('statefarm'), ('stc'), ('stcgroup'), ('stockholm'),
  ('storage'), ('store'), ('stream'), ('studio'), ('study'), ('style'), ('su'), ('sucks'), ('supplies'),
  ('supply'), ('support'), ('surf'), ('surgery'), ('suzuki'), ('sv'), ('swatch'), ('swiss'), ('sx'), ('sy'),
  ('sydney'), ('systems'), ('sz'), ('tab'), ('taipei'), ('talk'), ('taobao'), ('target'), ('tatamotors'),
  ('tatar'), ('tattoo'), ('tax'), ('taxi'), ('tc'), ('tci'), ('td'), ('tdk'), ('team'), ('tech'),
  ('technology'), ('tel'), ('temasek'), ('tennis'), ('teva'), ('tf'), ('tg'), ('th'), ('thd'), ('theater'),
  ('theatre'), ('tiaa'), ('tickets'), ('tienda'), ('tiffany'), ('tips'), ('tires'), ('tirol'), ('tj'),
  ('tjmaxx'), ('tjx'), ('tk'), ('tkmaxx'), ('tl'), ('tm'), ('tmall'), ('tn'), ('to'), ('today'), ('tokyo'),
  ('tools'), ('top'), ('toray'), ('toshiba'), ('total'), ('tours'), ('town'), ('toyota'), ('toys'), ('tr'),
  ('trade'), ('trading'), ('training'), ('travel'), ('travelchannel'), ('travelers'), ('travelersinsurance'),
  ('trust'), ('trv'), ('tt'), ('tube'), ('tui'), ('tunes'), ('tushu'), ('tv'), ('tvs'), ('tw'), ('tz'),
  ('ua'), ('ubank'), ('ubs'), ('ug'), ('uk'), ('unicom'), ('university'), ('uno'), ('uol'), ('ups'), ('us'),
  ('uy'), ('uz'), ('va'), ('vacations'), ('vana'), ('vanguard'), ('vc'), ('ve'), ('vegas'), ('ventures'),
  ('verisign'), ('versicherung'), ('vet'), ('vg'), ('vi'), ('viajes'), ('video'), ('vig'), ('viking'),
  ('villas'), ('vin'), ('vip'), ('virgin'), ('visa'), ('vision'), ('viva'), ('vivo'), ('vlaanderen'), ('vn'),
  ('vodka'), ('volkswagen'), ('volvo'), ('vote'), ('voting'), ('voto'), ('voyage'), ('vu'), ('vuelos'),
  ('wales'), ('walmart'), ('walter'), ('wang'), ('wanggou'), ('watch'), ('watches'), ('weather'),
  ('weatherchannel'), ('webcam'), ('weber'), ('website'), ('wedding'), ('weibo'), ('weir'), ('wf'),
  ('whoswho'), ('wien'), ('wiki'), ('williamhill'), ('win'), ('windows'), ('wine'), ('winners'), ('wme'),
  ('wolterskluwer'), ('woodside'), ('work'), ('works'), ('world'), ('wow'), ('ws'), ('wtc'), ('wtf'),
  ('xbox'), ('xerox'), ('xfinity'), ('xihuan'), ('xin'), ('xxx'), ('xyz'), ('yachts'), ('yahoo'), ('yamaxun'),
  ('yandex'), ('ye'), ('yodobashi'), ('yoga'), ('yokohama'), ('you'), ('youtube'), ('yt'), ('yun'),
  ('zappos'), ('zara'), ('zero'), ('zip'), ('zm'), ('zone'), ('zuerich'), ('zw');

-- A web address in the folded text: a scheme ("https://"), "www.", or a
-- dotted name whose last part is a top-level name. Dots written as "[.]",
-- "(.)" or "{.}" count as dots.
CREATE OR REPLACE FUNCTION moderation.has_link(body text) RETURNS boolean
LANGUAGE sql STABLE PARALLEL SAFE SET search_path = '' AS $$
  WITH folded AS (
    SELECT regexp_replace(moderation.fold(body), '[[({]\.[])}]', '.', 'g') AS f
  )
  SELECT f ~ '[a-z][a-z0-9+.-]*://'
      OR f ~ '(^|[^a-z0-9])www\.[a-z0-9]'
      OR EXISTS (
        SELECT 1
        FROM regexp_matches(f, '(?:^|[^a-z0-9.-])[a-z0-9](?:[a-z0-9-]*\.)+([a-z][a-z0-9-]{1,62})(?![a-z0-9-])', 'g') AS m
        JOIN moderation.link_domains d ON d.name = m[1])
  FROM folded
$$;
REVOKE ALL ON FUNCTION moderation.has_link(text), moderation.words_of(text) FROM PUBLIC;

-- The rules on one pending message, as before, with these changes: every
-- rule reads the folded text; a line with nothing left once folded (only
-- invisible or blank characters) is refused; the repeat rule compares with
-- every line the player had approved within its window, not only the last.
CREATE OR REPLACE FUNCTION moderation.review(pending_id bigint) RETURNS jsonb
LANGUAGE plpgsql SET search_path = '' AS $$
DECLARE
  pending public.messages_pending_tbl%ROWTYPE;
  rules moderation.settings%ROWTYPE;
  folded text;
  recent integer;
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
    rules.flood_max_messages := 5;
    rules.flood_window_seconds := 10;
    rules.repeat_window_seconds := 30;
    rules.links_allowed := true;
  END IF;

  IF moderation.is_barred(pending.user_id) THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are barred from chatting.');
  END IF;

  folded := moderation.fold(pending.content);
  IF folded = '' THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'Your message is blank.');
  END IF;

  SELECT count(*) INTO recent FROM public.messages_pending_tbl p
  WHERE p.user_id = pending.user_id AND p.status = 'approved'
    AND p.moderated_at > clock_timestamp() - make_interval(secs => rules.flood_window_seconds);
  IF recent >= rules.flood_max_messages THEN
    RETURN jsonb_build_object('approve', false, 'reason', 'You are sending messages too fast.');
  END IF;

  IF EXISTS (
    SELECT 1 FROM public.messages_pending_tbl p
    WHERE p.user_id = pending.user_id AND p.status = 'approved'
      AND p.moderated_at > clock_timestamp() - make_interval(secs => rules.repeat_window_seconds)
      AND moderation.fold(p.content) = folded
  ) THEN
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
REVOKE ALL ON FUNCTION moderation.review(bigint) FROM PUBLIC;
