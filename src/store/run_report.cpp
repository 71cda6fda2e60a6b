#include "store/run_report.h"

#include "store/models.h"
#include "store/source_outcomes.h"
#include "store/sql.h"

#include <algorithm>
#include <map>

namespace store {
namespace {

// The quality labels' own boundaries: "Теплый" from 65, "Горячий" from 80.
constexpr std::int64_t WARM_SCORE = 65;

std::string channel_title(const Statement& st, int title_col, int username_col, int id_col) {
    if (auto t = st.text(title_col); !t.empty()) return t;
    if (auto u = st.text(username_col); !u.empty()) return "@" + u;
    if (st.is_null(id_col)) return "Без канала";
    return "Канал " + std::to_string(st.int64(id_col));
}

std::string outcome_text(std::string_view status, std::int64_t comments, std::int64_t leads) {
    if (status == SESSION_STOPPED) return "остановлен до конца чтения";
    if (status == SESSION_RUNNING) return "чтение не завершено";
    if (comments == 0) return "прочитан, комментариев нет";
    if (leads == 0) return "прочитан, новых людей нет";
    return "прочитан";
}

std::vector<FunnelStep> read_funnel(Connection& db, const HistoryRunItem& run) {
    std::optional<std::int64_t> sources, posts;
    std::int64_t comments = 0;
    {
        auto st = db.prepare(
            "SELECT COUNT(DISTINCT chat_id), SUM(posts_read), COUNT(posts_read), "
            "COALESCE(SUM(messages_parsed), 0)"
            " FROM parse_sessions WHERE run_id = ?");
        st.bind(1, run.id);
        if (st.step()) {
            sources = st.int64(0);
            if (st.int64(2) > 0) posts = st.int64(1);
            comments = st.int64(3);
        }
    }
    // The run's own count of selected sources includes the channels read only
    // for their descriptions.
    if (run.sourcesFound > 0) sources = std::max(sources.value_or(0), run.sourcesFound);
    // Each count on an index that holds its columns: the run's leads are
    // not read from the table.
    const std::int64_t people =
        db.scalar_int("SELECT COUNT(DISTINCT telegram_user_id) FROM leads WHERE run_id = ?", run.id);
    std::int64_t scored = 0, hot_warm = 0;
    {
        auto st = db.prepare("SELECT COUNT(score), COALESCE(SUM(score >= ?), 0) FROM leads WHERE run_id = ?");
        st.bind_all(WARM_SCORE, run.id);
        if (st.step()) {
            scored = st.int64(0);
            hot_warm = st.int64(1);
        }
    }
    return {{"Источники", sources}, {"Посты прочитаны", posts}, {"Комментарии", comments},
            {"Люди", people},       {"Оценены", scored},        {"Горячие и теплые", hot_warm}};
}

struct ChatCounts {
    std::int64_t leads = 0;
    std::int64_t qualified = 0;
};

// Every channel's leads and qualified leads of the run in one pass over the
// run's leads (the per-run index does not order them by channel).
std::map<std::optional<std::int64_t>, ChatCounts> read_chat_counts(Connection& db, std::int64_t run_id) {
    auto st = db.prepare(
        "SELECT chat_id, COUNT(*), COALESCE(SUM(score >= ?), 0) FROM leads WHERE run_id = ? GROUP BY "
        "chat_id");
    st.bind_all(QUALIFIED_SCORE, run_id);
    std::map<std::optional<std::int64_t>, ChatCounts> out;
    while (st.step()) out[st.opt_int64(0)] = {st.int64(1), st.int64(2)};
    return out;
}

std::vector<ChannelLeads> read_channels(Connection& db,
                                        const std::map<std::optional<std::int64_t>, ChatCounts>& counts,
                                        std::size_t top) {
    std::vector<std::pair<std::optional<std::int64_t>, ChatCounts>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second.leads != b.second.leads) return a.second.leads > b.second.leads;
        if (a.second.qualified != b.second.qualified) return a.second.qualified > b.second.qualified;
        return a.first < b.first;
    });
    if (ranked.size() > top) ranked.resize(top);
    auto st = db.prepare("SELECT title, username, ? FROM chats WHERE id = ?");
    std::vector<ChannelLeads> out;
    for (const auto& [chat, n] : ranked) {
        ChannelLeads c;
        st.reset();
        st.bind(1, chat).bind(2, chat);
        if (st.step()) {
            c.title = channel_title(st, 0, 1, 2);
            c.username = st.text(1);
        } else {
            c.title = chat ? "Канал " + std::to_string(*chat) : "Без канала";
        }
        c.leads = n.leads;
        c.qualified = n.qualified;
        out.push_back(std::move(c));
    }
    return out;
}

ScoreDistribution read_scores(Connection& db, std::int64_t run_id) {
    ScoreDistribution d;
    d.threshold = QUALIFIED_SCORE;
    // Scores are kept within 0…100 by the scoring's guardrails; a stray value
    // outside still lands in an end bucket rather than nowhere.
    auto st = db.prepare(
        "SELECT CASE WHEN score IS NULL THEN -1 WHEN score < 0 THEN 0 WHEN score >= ? THEN ?"
        " ELSE score / ? END AS b, COUNT(*) FROM leads WHERE run_id = ? GROUP BY b");
    const auto last = static_cast<std::int64_t>(SCORE_BUCKETS - 1);
    st.bind_all(last * SCORE_BUCKET_WIDTH, last, SCORE_BUCKET_WIDTH, run_id);
    while (st.step()) {
        const auto bucket = st.int64(0);
        if (bucket < 0)
            d.unscored = st.int64(1);
        else
            d.buckets[static_cast<std::size_t>(bucket)] = st.int64(1);
    }
    return d;
}

// One source row of either reader: the channel's title (column 0), username
// (1) and id (2), then its posts, comments and leads at `posts`, `posts` + 1
// and `posts` + 2, and the chat whose qualified leads it counts at `chat`.
SourceOutcome source_row(const Statement& st, int posts, int chat,
                         const std::map<std::optional<std::int64_t>, ChatCounts>& counts) {
    SourceOutcome s;
    s.title = channel_title(st, 0, 1, 2);
    s.username = st.text(1);
    s.posts = st.opt_int64(posts);
    s.comments = st.int64(posts + 1);
    s.leads = st.int64(posts + 2);
    if (const auto it = counts.find(st.opt_int64(chat)); it != counts.end())
        s.qualified = it->second.qualified;
    return s;
}

// The run's recorded outcomes: every channel it touched with its reason.
std::vector<SourceOutcome> read_recorded_sources(
    Connection& db, std::int64_t run_id, const std::map<std::optional<std::int64_t>, ChatCounts>& counts) {
    auto st = db.prepare(
        "SELECT COALESCE(NULLIF(s.title, ''), c.title), COALESCE(NULLIF(s.username, ''), c.username),"
        " s.telegram_id, s.reason, s.detail, s.posts, COALESCE(s.comments, 0), COALESCE(s.leads, 0), "
        "s.chat_id, c.chat_type"
        " FROM run_sources s LEFT JOIN chats c ON c.id = s.chat_id WHERE s.run_id = ?"
        " ORDER BY 8 DESC, 7 DESC, s.id");
    st.bind(1, run_id);
    std::vector<SourceOutcome> out;
    while (st.step()) {
        SourceOutcome s = source_row(st, 5, 8, counts);
        const auto reason = source_reason_from_code(st.text(3)).value_or(SourceReason::Failed);
        s.outcome = source_reason_text(reason, st.text(4), st.text(9) == CHAT_SUPERGROUP);
        out.push_back(std::move(s));
    }
    return out;
}

// Runs recorded before the outcomes were: their collection records.
std::vector<SourceOutcome> read_sources(Connection& db, std::int64_t run_id,
                                        const std::map<std::optional<std::int64_t>, ChatCounts>& counts) {
    if (db.scalar_int("SELECT EXISTS (SELECT 1 FROM run_sources WHERE run_id = ?)", run_id) != 0)
        return read_recorded_sources(db, run_id, counts);
    auto st = db.prepare(
        "SELECT c.title, c.username, p.chat_id, p.status, p.posts_read, COALESCE(p.messages_parsed, 0),"
        " COALESCE(p.leads_found, 0) FROM parse_sessions p LEFT JOIN chats c ON c.id = p.chat_id"
        " WHERE p.run_id = ? ORDER BY 7 DESC, 6 DESC, p.id");
    st.bind(1, run_id);
    std::vector<SourceOutcome> out;
    while (st.step()) {
        SourceOutcome s = source_row(st, 4, 2, counts);
        s.outcome = outcome_text(st.text(3), s.comments, s.leads);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::optional<RunReport> run_report(const std::filesystem::path& file, std::int64_t run_id,
                                    std::size_t top_channels, std::size_t top_leads) {
    // The history's own reading of the run: its title, labels and counters
    // are then the same as the window's history row.
    auto runs = list_search_runs(file, -1);
    const auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.id == run_id; });
    if (it == runs.end()) return std::nullopt;
    RunReport report;
    report.run = std::move(*it);

    Connection db = Connection::open_view(file);
    report.funnel = read_funnel(db, report.run);
    const auto counts = read_chat_counts(db, run_id);
    report.channels = read_channels(db, counts, top_channels);
    report.scores = read_scores(db, run_id);
    report.sources = read_sources(db, run_id, counts);

    if (top_leads > 0) {
        LeadFilters best;
        best.runId = run_id;
        best.quality = "best";
        best.contact = "all";
        report.top_leads = list_leads(file, best, static_cast<std::int64_t>(top_leads)).items;
    }
    return report;
}

std::vector<HistoryRunItem> history_series(const std::filesystem::path& file, std::int64_t limit) {
    auto runs = list_search_runs(file, limit);
    std::reverse(runs.begin(), runs.end());
    return runs;
}

}  // namespace store
