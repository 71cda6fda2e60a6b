-- The queries of `korvana --dashboard`, as the sqlite3 shell runs them: the
-- kept lead counts by state, the ten best qualified leads ranked on the
-- status index, the first twenty active chats and the people per status.
SELECT name, sql FROM sqlite_master WHERE name IN ('lead_status_counts', 'tr_leads_status_counts_insert',
 'tr_leads_status_counts_delete', 'tr_leads_status_counts_update');
SELECT status, n FROM lead_status_counts;
SELECT username, score, niche, pain_points, created_at FROM leads WHERE id IN
 (SELECT id FROM leads WHERE status = 'queued' AND score > 0 ORDER BY score DESC, id ASC LIMIT 10)
 ORDER BY score DESC, id ASC;
SELECT title, members_count, last_parsed_at, added_by FROM chats WHERE is_active = 1 ORDER BY id LIMIT 20;
SELECT COUNT(*) FROM persons;
SELECT status, COUNT(*) FROM persons WHERE status <> 'new' GROUP BY status;
