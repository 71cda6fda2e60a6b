#include "store/export_rows.h"

#include "store/lead_views_detail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace store::detail {

namespace {

// The lead's own columns; where it was found and the specialist's decisions
// come from maps read once, not from a subquery per row.
constexpr const char* EXPORT_COLUMNS_SQL =
    "id, score, updated_at, created_at, full_name, username, status, pain_points, ai_reasoning, "
    "message_text, source, run_id, chat_id, message_context, telegram_user_id";
enum Col {
    ID,
    SCORE,
    UPDATED,
    CREATED,
    NAME,
    USERNAME,
    STATUS,
    PAINS,
    REASONING,
    MESSAGE,
    SOURCE,
    RUN,
    CHAT,
    CONTEXT,
    PERSON
};

// What SQLite's JSON functions make of a context record the quick reading
// leaves to them, as the list's own query asks it.
constexpr const char* CONTEXT_SQL =
    "SELECT CASE WHEN json_valid(?1) THEN json_extract(?1, '$.post_id') END, "
    "CASE WHEN json_valid(?1) THEN json_extract(?1, '$.comment_id') END, "
    "COALESCE(CASE WHEN json_valid(?1) AND json_extract(?1, '$.topic') <> '' THEN ' — ' || "
    "json_extract(?1, '$.topic') END, '')";

struct ChatInfo {
    std::optional<std::string> title;
    std::optional<std::string> username;
};

struct Manual {
    std::optional<std::int64_t> score;
    std::optional<std::string> reason;
};

// Everything of the database an export reads besides the leads themselves.
struct Lookups {
    bool chats = false;
    std::unordered_map<std::int64_t, ChatInfo> chat;
    std::unordered_map<std::int64_t, Manual> manual;
    std::chrono::year_month_day today;
};

Lookups read_lookups(Connection& db) {
    Lookups l;
    l.today = local_today();
    l.chats = db.has_table("chats");
    if (l.chats) {
        Statement st = db.prepare("SELECT id, title, username FROM chats");
        while (st.step()) {
            ChatInfo c;
            if (const auto t = st.text_view(1)) c.title.emplace(*t);
            if (const auto u = st.text_view(2)) c.username.emplace(*u);
            l.chat.emplace(st.int64(0), std::move(c));
        }
    }
    if (db.has_table("persons")) {
        Statement st = db.prepare(
            "SELECT telegram_user_id, manual_score, manual_reason FROM persons WHERE manual_score IS NOT "
            "NULL");
        while (st.step()) {
            if (st.is_null(0)) continue;
            Manual m;
            m.score = st.opt_int64(1);
            if (const auto r = st.text_view(2)) m.reason.emplace(*r);
            l.manual.emplace(st.int64(0), std::move(m));
        }
    }
    return l;
}

// Reused text of one thread's rows: nothing is allocated per row once warm.
struct Scratch {
    std::string username, quality, reason, message, found_time, found_at, suffix, channel, channel_at, link;
};

// One reader: its connection, its statement over a stretch of ids, and the
// fallback for context records the quick reading leaves to SQLite.
class Reader {
  public:
    Reader(const std::filesystem::path& file, const Lookups& lookups, bool map_file)
        : db_(Connection::open_view(file, map_file)), lookups_(lookups) {}

    Connection& db() { return db_; }

    // Fills `c` from the statement's current row, read into `r`.
    void cells(const Statement& st, ExportCells& c, RowView& r) {
        r = RowView{};
        r.id = st.int64(ID);
        const auto score = st.number(SCORE);
        r.score = score.whole;
        r.has_score = !score.null;
        r.score_value = score.value;
        r.updated = st.text_view(UPDATED);
        r.created = st.text_view(CREATED);
        r.full_name = st.text_view(NAME);
        r.username = st.text_view(USERNAME);
        r.status = st.text_view(STATUS);
        r.pains = st.text_view(PAINS);
        r.reasoning = st.text_view(REASONING);
        r.message = st.text_view(MESSAGE);
        r.source = st.text_view(SOURCE);
        r.run_id = st.opt_int64(RUN);
        r.person_id = st.int64(PERSON);

        const ChatInfo* chat = nullptr;
        if (lookups_.chats) {
            if (const auto id = ref(st, CHAT)) {
                const auto found = lookups_.chat.find(*id);
                if (found != lookups_.chat.end()) chat = &found->second;
            }
        }
        ContextFields ctx;
        s_.suffix.clear();
        const auto context = st.text_view(CONTEXT);
        if (context && !read_context(*context, ctx)) {
            from_sqlite(*context, ctx);
        } else if (ctx.topic) {
            // A forum topic's lead shows its topic beside the group's title.
            s_.suffix.assign(" — ");
            s_.suffix.append(*ctx.topic);
        }
        r.post_id = ctx.post_id;
        r.comment_id = ctx.comment_id;
        if (chat && chat->title) {
            s_.channel.assign(*chat->title);
            s_.channel.append(s_.suffix);
            r.channel = s_.channel;
        }
        if (chat && chat->username) r.channel_username = *chat->username;
        if (const Manual* m = manual(st)) {
            r.manual_score = m->score;
            if (m->reason) r.manual_reason = *m->reason;
            // The specialist's score is the one the list orders by.
            r.score_value = static_cast<double>(*r.manual_score);
        }
        fill_cells(r, c);
    }

    // The order's key of the statement's current row, without its display.
    SortKey key(const Statement& st, TextBuffer& text, std::uint32_t row) {
        double score = st.number(SCORE).value;
        if (const Manual* m = manual(st)) score = static_cast<double>(*m->score);
        return make_key(st.int64(ID), score, st.text_view(UPDATED), st.text_view(CREATED), text, row);
    }

  private:
    // Only a whole number equals an id; anything else matches no row.
    static std::optional<std::int64_t> ref(const Statement& st, int col) { return st.number(col).whole; }

    const Manual* manual(const Statement& st) const {
        if (lookups_.manual.empty()) return nullptr;
        const auto person = ref(st, PERSON);
        if (!person) return nullptr;
        const auto m = lookups_.manual.find(*person);
        return m != lookups_.manual.end() && m->second.score ? &m->second : nullptr;
    }

    void from_sqlite(std::string_view context, ContextFields& ctx) {
        if (!fallback_) fallback_ = std::make_unique<Statement>(db_.prepare(CONTEXT_SQL));
        Statement& st = *fallback_;
        st.reset();
        st.bind(1, context);
        if (!st.step()) return;
        ctx.post_id = st.opt_int64(0);
        ctx.comment_id = st.opt_int64(1);
        s_.suffix.assign(st.text_view(2).value_or(""));
    }

    void fill_cells(const RowView& r, ExportCells& c) {
        const std::optional<std::int64_t> score = r.manual_score ? r.manual_score : r.score;
        const StaticLabel state =
            r.manual_score ? state_of(r.manual_score, "") : state_of(r.score, r.status.value_or(""));
        const StaticLabel quality = quality_of(score);
        const std::string_view full_name = r.full_name.value_or("");
        c.cells[0] = all_blank(full_name) ? std::string_view("Без имени") : full_name;
        const std::string_view username = r.username.value_or("");
        c.has_username = !username.empty();
        if (username.empty()) {
            c.cells[1] = "—";
        } else {
            s_.username.assign("@");
            s_.username.append(username);
            c.cells[1] = s_.username;
        }
        c.cells[2] = state.label;
        put_quality_label(s_.quality, score, quality);
        c.cells[3] = s_.quality;
        if (r.manual_score) {
            const std::string_view why = r.manual_reason.value_or("");
            c.cells[4] = why.empty() ? std::string_view("Оценка специалиста") : why;
        } else {
            primary_reason_to(s_.reason, r.pains, r.reasoning, r.has_score);
            c.cells[4] = s_.reason;
        }
        short_text_to(s_.message, r.message.value_or(""), MESSAGE_LIMIT);
        c.cells[5] = s_.message;
        c.cells[6] = source_label_text(r.source);
        const std::string_view updated = r.updated.value_or("");
        const std::string_view changed = updated.empty() ? r.created.value_or("") : updated;
        absolute_time_to(s_.found_time, changed);
        // A file outlives the day it was written, so the day is a date.
        if (s_.found_time.size() == 16) {
            c.cells[7] = std::string_view(s_.found_time).substr(0, 10);
        } else {
            human_date_to(s_.found_at, changed, lookups_.today);
            c.cells[7] = s_.found_at;
        }
        const std::string_view channel = r.channel.value_or("");
        const std::string_view channel_username = r.channel_username.value_or("");
        if (!channel.empty()) {
            c.cells[8] = channel;
        } else if (!channel_username.empty()) {
            s_.channel_at.assign("@");
            s_.channel_at.append(channel_username);
            c.cells[8] = s_.channel_at;
        } else {
            c.cells[8] = {};
        }
        c.cells[9] = s_.found_time;
        lead_link_to(s_.link, r.source, r.channel_username, r.post_id, r.comment_id);
        c.cells[10] = s_.link;
        c.score = score;
        c.run_id = r.run_id;
        c.person_id = r.person_id;
    }

    Connection db_;
    const Lookups& lookups_;
    std::unique_ptr<Statement> fallback_;
    Scratch s_;
};

// The formatted rows of a stretch, tens of megabytes that are written once
// and read once: taken in big blocks, on Linux backed by huge pages where
// the system allows, so that filling them costs few page faults.
class RowText {
  public:
    RowText() = default;
    RowText(const RowText&) = delete;
    RowText& operator=(const RowText&) = delete;
    ~RowText() { release(); }

    Piece put(std::string_view v) {
        if (v.size() > room_) grow(v.size());
        char* at = next_;
        if (!v.empty()) std::memcpy(at, v.data(), v.size());
        next_ += v.size();
        room_ -= v.size();
        return {at, static_cast<std::uint32_t>(v.size()), true};
    }
    void release() {
        for (auto& b : blocks_) std::free(b);
        blocks_.clear();
        next_ = nullptr;
        room_ = 0;
    }

  private:
    static constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
    static constexpr std::size_t BLOCK = std::size_t{8} << 20;
    void grow(std::size_t at_least) {
        const std::size_t size = (std::max(BLOCK, at_least) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
#ifdef __linux__
        void* block = std::aligned_alloc(HUGE_PAGE, size);
        if (block) madvise(block, size, MADV_HUGEPAGE);
#else
        void* block = std::malloc(size);
#endif
        if (!block) throw std::bad_alloc();
        blocks_.push_back(block);
        next_ = static_cast<char*>(block);
        room_ = size;
    }
    std::vector<void*> blocks_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

// The rows of one stretch of ids: their keys, sorted once read, and the
// bytes of each row as the export writes it.
struct Stretch {
    std::vector<SortKey> keys;
    TextBuffer key_text;
    std::vector<Piece> rows;  // by SortKey::row; empty once the page gave up keeping rows
    RowText row_text;
};

// Stretches read at once: SQLite reads on one thread per connection, and
// reading and formatting the rows is most of an export.
constexpr unsigned MAX_STRETCHES = 6;
constexpr std::int64_t MAX_ROWS = std::int64_t{1} << 40;

std::string select_sql(const Where& w, bool by_range) {
    std::string sql = std::string("SELECT ") + EXPORT_COLUMNS_SQL + " FROM leads";
    if (by_range) return sql + w.sql + (w.sql.empty() ? " WHERE" : " AND") + " id BETWEEN ? AND ?";
    return sql + " WHERE id = ?";
}

}  // namespace

std::int64_t stream_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                          const CellsFormatter& format, const RowSink& sink,
                          const std::function<void()>& finished) {
    const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, MAX_ROWS));
    // Every matching row is formatted as it is read while they are not many
    // more than the page; past that only the keys are kept and the page's
    // rows are read again by id.
    const std::size_t keep_limit = std::max<std::size_t>(2 * want, 1000);
    Connection db = Connection::open_view(file);
    const Where w = build_where(db, filters);
    const Lookups lookups = read_lookups(db);
    const auto ranges = id_stretches(db, w, MAX_STRETCHES);

    std::vector<std::unique_ptr<Stretch>> stretches;
    for (std::size_t i = 0; i < ranges.size(); ++i) stretches.push_back(std::make_unique<Stretch>());
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> gave_up{false};
    // Each stretch runs its own read transaction; as with any two queries of
    // a view, they may see the database a moment apart. A row is in exactly
    // one stretch, so none is read twice.
    auto read_stretch = [&](Stretch& s, std::int64_t lo, std::int64_t hi) {
        Reader reader(file, lookups, ranges.size() == 1);
        Statement st = reader.db().prepare(select_sql(w, true));
        bind_all(st, w);
        const int bound = static_cast<int>(w.ints.size() + w.texts.size());
        st.bind(bound + 1, lo);
        st.bind(bound + 2, hi);
        ExportCells cells;
        RowView r;
        std::string out;
        while (st.step()) {
            if (seen.fetch_add(1) + 1 > keep_limit) gave_up = true;
            if (gave_up) {
                if (!s.rows.empty()) {
                    std::vector<Piece>().swap(s.rows);
                    s.row_text.release();
                }
                s.keys.push_back(reader.key(st, s.key_text, static_cast<std::uint32_t>(s.keys.size())));
                continue;
            }
            reader.cells(st, cells, r);
            s.keys.push_back(make_key(r.id, r.score_value, r.updated, r.created, s.key_text,
                                      static_cast<std::uint32_t>(s.keys.size())));
            out.clear();
            format(out, cells);
            s.rows.push_back(s.row_text.put(out));
        }
        std::sort(s.keys.begin(), s.keys.end(), before);
    };
    read_at_once(ranges.size(),
                 [&](std::size_t i) { read_stretch(*stretches[i], ranges[i].first, ranges[i].second); });
    std::size_t total = 0;
    for (const auto& s : stretches) total += s->keys.size();
    const std::size_t page = std::min(want, total);
    // The stretches' sorted keys merged: the next row of the list is the
    // first among their heads.
    std::vector<std::size_t> head(stretches.size(), 0);
    auto next = [&]() -> std::pair<Stretch*, const SortKey*> {
        Stretch* best = nullptr;
        std::size_t at = 0;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            Stretch& s = *stretches[i];
            if (head[i] >= s.keys.size()) continue;
            if (!best || before(s.keys[head[i]], best->keys[head[at]])) {
                best = &s;
                at = i;
            }
        }
        return {best, &best->keys[head[at]++]};
    };
    if (!gave_up) {
        for (std::size_t k = 0; k < page; ++k) {
            const auto [s, key] = next();
            sink(TextBuffer::view(s->rows[key->row]), k);
        }
        if (finished) finished();
        return static_cast<std::int64_t>(total);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(page);
    for (std::size_t k = 0; k < page; ++k) ids.push_back(next().second->id);
    stretches.clear();
    Reader reader(file, lookups, true);
    Statement row = reader.db().prepare(select_sql(w, false));
    ExportCells cells;
    RowView r;
    std::string out;
    RowText kept;
    std::size_t index = 0;
    for (const auto id : ids) {
        row.reset();
        row.bind(1, id);
        // Read in this connection's snapshot; a row deleted meanwhile is left out.
        if (!row.step()) continue;
        reader.cells(row, cells, r);
        out.clear();
        format(out, cells);
        sink(TextBuffer::view(kept.put(out)), index++);
    }
    if (finished) finished();
    return static_cast<std::int64_t>(total);
}

void item_cells(const LeadItem& it, ExportCells& c) {
    const std::string_view found_time = it.foundTime;
    c.cells = {it.name,
               it.username,
               it.stateLabel,
               it.qualityLabel,
               it.reason,
               it.message,
               it.sourceLabel,
               found_time.size() == 16 ? found_time.substr(0, 10) : std::string_view(it.foundAt),
               it.channel.empty() ? std::string_view(it.channelUsername) : std::string_view(it.channel),
               found_time,
               it.link};
    c.score = it.score;
    c.run_id = it.runId;
    c.person_id = it.personId;
    c.has_username = it.username != "—";
}

namespace {

struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    bool end() const { return i >= s.size(); }
    char peek() const { return s[i]; }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
};

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A string at the cursor; `escaped` tells whether it holds an escape. False
// for anything the quick reading does not take (a control character).
bool scan_string(Cursor& c, std::string_view& out, bool& escaped) {
    ++c.i;  // the opening quote
    const std::size_t from = c.i;
    escaped = false;
    while (!c.end()) {
        const auto b = static_cast<unsigned char>(c.peek());
        if (b == '"') {
            out = c.s.substr(from, c.i - from);
            ++c.i;
            return true;
        }
        if (b < 0x20) return false;
        if (b == '\\') {
            escaped = true;
            if (c.i + 1 >= c.s.size()) return false;
            const char e = c.s[c.i + 1];
            if (e == 'u') {
                if (c.i + 5 >= c.s.size() || !hex(c.s[c.i + 2]) || !hex(c.s[c.i + 3]) || !hex(c.s[c.i + 4]) ||
                    !hex(c.s[c.i + 5]))
                    return false;
                c.i += 6;
                continue;
            }
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return false;
            c.i += 2;
            continue;
        }
        ++c.i;
    }
    return false;
}

enum class Kind { String, Int, Null, Other };

}  // namespace

bool read_context(std::string_view json, ContextFields& out) {
    out = ContextFields{};
    Cursor c{json};
    c.ws();
    if (c.end()) return true;  // no record at all
    if (c.peek() != '{') return false;
    ++c.i;
    c.ws();
    struct Seen {
        bool seen = false;
        Kind kind = Kind::Other;
        std::int64_t number = 0;
        std::string_view text;
        bool escaped = false;
    } post, comment, topic;
    if (!c.end() && c.peek() == '}') {
        ++c.i;
    } else {
        for (;;) {
            if (c.end() || c.peek() != '"') return false;
            std::string_view key;
            bool key_escaped = false;
            if (!scan_string(c, key, key_escaped) || key_escaped) return false;
            c.ws();
            if (c.end() || c.peek() != ':') return false;
            ++c.i;
            c.ws();
            if (c.end()) return false;
            Seen v;
            const char first = c.peek();
            if (first == '"') {
                v.kind = Kind::String;
                if (!scan_string(c, v.text, v.escaped)) return false;
            } else if (first == '-' || (first >= '0' && first <= '9')) {
                const bool negative = first == '-';
                if (negative) ++c.i;
                if (c.end() || c.peek() < '0' || c.peek() > '9') return false;
                const bool zero = c.peek() == '0';
                std::int64_t n = 0;
                std::size_t digits = 0;
                while (!c.end() && c.peek() >= '0' && c.peek() <= '9') {
                    n = n * 10 + (c.peek() - '0');
                    ++c.i;
                    // Past 18 digits the value may not fit; SQLite decides.
                    if (++digits > 18) return false;
                }
                if (zero && digits > 1) return false;
                if (!c.end() && (c.peek() == '.' || c.peek() == 'e' || c.peek() == 'E')) return false;
                v.kind = Kind::Int;
                v.number = negative ? -n : n;
            } else if (json.substr(c.i, 4) == "null") {
                v.kind = Kind::Null;
                c.i += 4;
            } else if (json.substr(c.i, 4) == "true") {
                c.i += 4;
            } else if (json.substr(c.i, 5) == "false") {
                c.i += 5;
            } else {
                return false;  // nested values and the rest
            }
            v.seen = true;
            // The first of a repeated key is the one that counts.
            Seen* slot = key == "post_id"      ? &post
                         : key == "comment_id" ? &comment
                         : key == "topic"      ? &topic
                                               : nullptr;
            if (slot && !slot->seen) *slot = v;
            c.ws();
            if (c.end()) return false;
            if (c.peek() == ',') {
                ++c.i;
                c.ws();
                continue;
            }
            if (c.peek() != '}') return false;
            ++c.i;
            break;
        }
    }
    c.ws();
    if (!c.end()) return false;
    auto id = [](const Seen& v, std::optional<std::int64_t>& to) {
        if (!v.seen || v.kind == Kind::Null) return true;
        if (v.kind != Kind::Int) return false;
        to = v.number;
        return true;
    };
    if (!id(post, out.post_id) || !id(comment, out.comment_id)) return false;
    if (topic.seen && topic.kind != Kind::Null) {
        if (topic.kind != Kind::String || topic.escaped) return false;
        if (!topic.text.empty()) out.topic = topic.text;
    }
    return true;
}

}  // namespace store::detail
