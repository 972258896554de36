-- The demo community's word list (a new project starts with none).
INSERT INTO moderation.blocked_words (word) VALUES ('spam'), ('scam'), ('cheat'), ('badword');
