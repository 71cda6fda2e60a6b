// Pieces the lead view files share: the display texts, the runs, the
// filters and the rows of a list. Internal to store/.
#pragma once

#include "store/lead_views.h"
#include "store/sql.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::detail {

// Calls read(i) for every i below n at once, 0 on the calling thread and
// the rest on threads of their own; waits for all of them before it throws
// the first failure, so nothing a reader uses is freed under it.
void read_at_once(std::size_t n, const std::function<void(std::size_t)>& read);

inline constexpr std::size_t MESSAGE_LIMIT = 150;
inline constexpr std::size_t REASON_LIMIT = 90;

// ---- display texts (lead_views_labels.cpp) ----------------------------------

// The calendar date of an ISO date or date-time, as the stored and event forms write it.
std::optional<std::chrono::year_month_day> iso_date(std::string_view s);
std::chrono::year_month_day local_today();
// A stored or event time as day.month.year hours:minutes; a text that is
// no such time keeps its first 16 characters.
std::string absolute_time(std::string_view value);
// absolute_time, human_date and lead_link into a reused string.
void absolute_time_to(std::string& out, std::string_view value);
void human_date_to(std::string& out, std::string_view value, std::chrono::year_month_day today);
void lead_link_to(std::string& out, std::optional<std::string_view> source,
                  std::optional<std::string_view> channel_username, std::optional<std::int64_t> post_id,
                  std::optional<std::int64_t> comment_id);
// The public link of where a lead was found: its comment under a public
// channel's post, or the public channel whose description named it; empty
// when Telegram gives none.
std::string lead_link(std::optional<std::string_view> source,
                      std::optional<std::string_view> channel_username, std::optional<std::int64_t> post_id,
                      std::optional<std::int64_t> comment_id);

// Length (1 to 4) of the well-formed UTF-8 sequence at `i`, with its code
// point; 0 when the bytes there are ill-formed.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    if (c0 < 0xC2) return 0;
    if (c0 < 0xE0) {
        if (!cont(1)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c0 < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 >= 0xA0)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) |
             (b(i + 2) & 0x3F);
        return 3;
    }
    if (c0 < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 >= 0x90)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x07) << 18) | (static_cast<char32_t>(c1 & 0x3F) << 12) |
             (static_cast<char32_t>(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

inline bool ascii_space(unsigned char c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// short_text and primary_reason into a reused string.
void short_text_to(std::string& out, std::string_view value, std::size_t limit);
void primary_reason_to(std::string& out, std::optional<std::string_view> pain_points,
                       std::optional<std::string_view> ai_reasoning, bool has_score);
std::string status_label(std::string_view status);
std::vector<std::string> parse_keywords(const std::optional<std::string>& raw);

struct StaticLabel {
    const char* key;
    const char* label;
    int rank;
};

StaticLabel state_of(std::optional<std::int64_t> score, std::string_view status);
// The quality key and rank, with the label's text before the score.
StaticLabel quality_of(std::optional<std::int64_t> score);
void put_quality_label(std::string& out, std::optional<std::int64_t> score, const StaticLabel& q);
const char* source_label_text(std::optional<std::string_view> source);

// ---- runs (lead_views_runs.cpp) ---------------------------------------------

// Newest first by the parsed start time, ties by the larger id; a start time
// that does not parse sorts as the oldest.
std::vector<RunItem> runs_newest_first(Connection& db);
std::optional<RunItem> latest_run(Connection& db);
// The same choice as latest_run, reading only what the choice needs.
std::optional<std::int64_t> latest_run_id(Connection& db);

// ---- filters (lead_views_filters.cpp) ---------------------------------------

struct Where {
    std::string sql;
    std::vector<std::int64_t> ints;   // bound in order, as ?1, ?2, ...
    std::vector<std::string> texts;   // bound after the ints: their parts follow every id part
    std::optional<std::int64_t> run;  // the one run the leads must belong to
    bool none = false;                // nothing can match
};

Where build_where(Connection& db, const LeadFilters& f);
void bind_all(Statement& st, const Where& w);
LeadCounts count_summary(Connection& db, std::optional<std::int64_t> run_id);
// Ranges of ids that split the matches of `w` into at most `most` stretches
// to read at once (a run stores its leads together, so its matches are
// mostly one stretch of ids); one open range when they are few or unknown.
// A row is in exactly one range.
std::vector<std::pair<std::int64_t, std::int64_t>> id_stretches(Connection& db, const Where& w,
                                                                unsigned most);
std::int64_t count_matching(Connection& db, const LeadFilters& f);

// ---- rows of a list (lead_views_rows.cpp) -----------------------------------

// The columns the order needs, then the rest of a lead row; positions as the
// readers below use them.
inline constexpr const char* KEY_COLUMNS = "id, score, updated_at, created_at";
inline constexpr const char* LEAD_COLUMNS =
    "id, score, updated_at, created_at, full_name, username, status, pain_points, ai_reasoning, "
    "message_text, "
    "source, run_id";
// LEAD_COLUMNS and where the lead was found: the channel's title and
// username, and the post and comment ids of a comment's context record (none
// without a chats table or for a record that is not JSON).
std::string lead_columns(Connection& db);
// Columns of lead_columns; a statement's next column follows them.
inline constexpr int LEAD_COLUMN_COUNT = 20;
// KEY_COLUMNS, with the specialist's score over the AI's when there are any.
std::string key_columns(Connection& db);
// The score the list orders and filters by, as an SQL expression.
std::string score_expression(Connection& db);

// A text column of a row, in a call's buffer.
struct Piece {
    const char* data = nullptr;
    std::uint32_t len = 0;
    bool present = false;
};

// The texts of the rows of one call in blocks that never move: the rows of a
// big list cost no allocation per field and no copying as the buffer grows.
class TextBuffer {
  public:
    Piece put(std::optional<std::string_view> v) {
        if (!v) return {};
        if (v->size() > room_) {
            const std::size_t size = std::max(BLOCK, v->size());
            // Not value-initialised: every byte handed out is written first.
            blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
            next_ = blocks_.back().get();
            room_ = size;
        }
        char* at = next_;
        if (!v->empty()) std::memcpy(at, v->data(), v->size());
        next_ += v->size();
        room_ -= v->size();
        return {at, static_cast<std::uint32_t>(v->size()), true};
    }
    static std::string_view view(Piece p) { return {p.data, p.len}; }
    static std::optional<std::string_view> opt(Piece p) {
        if (!p.present) return std::nullopt;
        return view(p);
    }
    void release() {
        blocks_.clear();
        next_ = nullptr;
        room_ = 0;
    }

  private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

// What the order needs of a row, and where the row's display is.
struct SortKey {
    double score = 0;  // the order's COALESCE(score, 0)
    std::int64_t id = 0;
    // The last change time in its stored form ("YYYY-MM-DD HH:MM:SS.ffffff")
    // as two numbers whose order is the text's order; other forms compare
    // as text.
    std::int64_t stamp_high = 0;  // YYYYMMDDHHMMSS
    std::int32_t stamp_low = 0;   // ffffff
    bool stamped = false;
    Piece changed;  // the time as text, in the keys' buffer
    std::uint32_t row = 0;
};

// A row as the list shows it; its texts sit in a buffer or in literals.
struct Shown {
    std::int64_t id = 0;
    std::optional<std::int64_t> score;
    std::optional<std::int64_t> run_id;
    StaticLabel state{};
    StaticLabel quality{};
    Piece name, username, reason, message, source, found_at;
    Piece channel, channel_username, found_time, link;
    std::optional<std::int64_t> ai_score;
    std::int64_t person_id = 0;
    Piece person_status;
    bool seen_before = false;
};

// The columns of one lead row as read, before any display work.
struct RowView {
    std::int64_t id = 0;
    std::optional<std::int64_t> score;  // whole numbers only
    bool has_score = false;
    double score_value = 0;  // as the order compares it
    std::optional<std::int64_t> run_id;
    std::optional<std::string_view> updated, created, full_name, username, status, pains, reasoning, message,
        source, channel, channel_username;
    std::optional<std::int64_t> post_id, comment_id;
    std::int64_t person_id = 0;
    // The person's status, led by "+" when they were found in an earlier run.
    std::optional<std::string_view> person;
    std::optional<std::int64_t> manual_score;
    std::optional<std::string_view> manual_reason;
};

SortKey make_key(std::int64_t id, double score, std::optional<std::string_view> updated,
                 std::optional<std::string_view> created, TextBuffer& text, std::uint32_t row);
// The key of the statement's current row of KEY_COLUMNS.
SortKey read_key(const Statement& st, TextBuffer& text, std::uint32_t row);
Piece literal(std::string_view s);
// A name that is blank as trim sees it: nothing but white space.
bool all_blank(std::string_view s);
// The statement's current row, in place (valid until the next step).
RowView row_view(const Statement& st);
// The display work of one row; only the shortened texts are kept.
Shown show(const RowView& r, TextBuffer& out, std::string& scratch, std::chrono::year_month_day today);
// Fills a (possibly reused) item; its strings keep their buffers between rows.
void fill_item(LeadItem& it, const Shown& s);

// The list order: score (none as 0) descending, then the last change time
// latest first (none last), then the larger id; as an SQL ORDER BY of
// COALESCE(score, 0) DESC, COALESCE(NULLIF(updated_at, ''), created_at) DESC,
// id DESC has it.
inline bool before(const SortKey& a, const SortKey& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.changed.present != b.changed.present) return a.changed.present;
    if (a.stamped && b.stamped) {
        if (a.stamp_high != b.stamp_high) return a.stamp_high > b.stamp_high;
        if (a.stamp_low != b.stamp_low) return a.stamp_low > b.stamp_low;
    } else if (a.changed.present) {
        const int c = TextBuffer::view(a.changed).compare(TextBuffer::view(b.changed));
        if (c != 0) return c > 0;
    }
    return a.id > b.id;
}

}  // namespace store::detail
