-- The queries of `korvana --dashboard`, as the sqlite3 shell runs them: the
-- lead counts by status on the status index, the ten best qualified leads and
-- the first twenty active chats.
SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'ix_leads_status_score';
SELECT (SELECT COUNT(*) FROM leads),
 (SELECT COUNT(*) FROM leads WHERE status = 'new'),
 (SELECT COUNT(*) FROM leads WHERE status = 'skipped'),
 (SELECT COUNT(*) FROM leads WHERE status IS NULL)
 + (SELECT COUNT(*) FROM leads WHERE status < 'new')
 + (SELECT COUNT(*) FROM leads WHERE status > 'new' AND status < 'queued')
 + (SELECT COUNT(*) FROM leads WHERE status > 'queued' AND status < 'skipped')
 + (SELECT COUNT(*) FROM leads WHERE status > 'skipped');
SELECT username, score, niche, pain_points, created_at FROM leads
 WHERE status = 'queued' AND score > 0 ORDER BY score DESC, id ASC LIMIT 10;
SELECT title, members_count, last_parsed_at, added_by FROM chats WHERE is_active = 1 ORDER BY id LIMIT 20;
