-- The live feed: the realtime server sends changes of the tables in this
-- publication, each to the subscribers whose row rules let them read the row.
ALTER PUBLICATION supabase_realtime ADD TABLE public.messages;
