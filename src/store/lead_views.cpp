#include "store/lead_views_detail.h"

#include "store/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <memory>

namespace store {

using namespace detail;

namespace {

// From this page size on, a list keeps the rows it reads whole.
constexpr std::size_t WHOLE_PAGE_MIN = 1000;
// More rows than SQLite's row ids can number; keeps the page sums in range.
constexpr std::int64_t MAX_LIST_ROWS = std::int64_t{1} << 40;

}  // namespace

std::filesystem::path views_db_path() {
    auto p = current_db_path();
    if (!p) throw ViewError("База данных не инициализирована. Вызовите init_db()");
    return *p;
}

namespace {

// The matching rows of one stretch of ids, read and shown on a connection
// of their own.
struct Stretch {
    std::vector<SortKey> keys;  // rows numbered within the stretch
    TextBuffer key_text;
    std::vector<Shown> shown;  // parallel to keys unless the page gave up keeping rows
    TextBuffer shown_text;
};

// Stretches read at once for a big page: SQLite reads on one thread per
// connection, and reading and showing 100,000 rows is most of an export.
constexpr unsigned MAX_STRETCHES = 4;

// The shown rows of one page, in order, with nothing left to read.
class Collected {
  public:
    std::int64_t total() const { return static_cast<std::int64_t>(keys.size()); }
    std::size_t size() const { return last - first; }
    const Shown& at(std::size_t k) const { return whole ? *by_row[keys[first + k].row] : page_rows[k]; }

    std::vector<SortKey> keys;  // rows numbered over all stretches
    bool whole = false;
    std::vector<std::unique_ptr<Stretch>> stretches;
    std::vector<const Shown*> by_row;  // while whole
    std::vector<Shown> page_rows;      // when not whole: the page's rows in order
    TextBuffer page_text;
    std::size_t first = 0;
    std::size_t last = 0;
};

Collected collect(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                  std::int64_t offset) {
    const auto today = local_today();
    const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, MAX_LIST_ROWS));
    const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, MAX_LIST_ROWS));
    // A big page (an export) keeps and shows every row it reads, while the
    // rows are not many more than the page, reading stretches of ids on a
    // few connections at once. A small page (a run's results) reads only the
    // order's keys and then its own rows by id: showing every matching row
    // would cost more than those few lookups.
    const std::size_t page_end = from + want;
    const std::size_t whole_limit = page_end >= WHOLE_PAGE_MIN ? 2 * page_end : 0;
    Collected c;
    c.whole = whole_limit > 0;
    Connection db = Connection::open_view(file);
    const Where w = build_where(db, filters);
    if (!c.whole) {
        Statement st = db.prepare("SELECT " + key_columns(db) + " FROM leads" + w.sql);
        bind_all(st, w);
        auto& s = *c.stretches.emplace_back(std::make_unique<Stretch>());
        while (st.step())
            c.keys.push_back(read_key(st, s.key_text, static_cast<std::uint32_t>(c.keys.size())));
    } else {
        // Each stretch runs its own read transaction; as with any two queries
        // of a view, they may see the database a moment apart. A row is in
        // exactly one stretch, so none is read twice.
        const auto ranges = id_stretches(db, w, MAX_STRETCHES);
        std::atomic<std::size_t> seen{0};
        std::atomic<bool> gave_up{false};
        auto read_stretch = [&](Stretch& s, std::int64_t lo, std::int64_t hi) {
            Connection own = Connection::open_view(file, ranges.size() == 1);
            Statement st = own.prepare("SELECT " + lead_columns(own) + " FROM leads" + w.sql +
                                       (w.sql.empty() ? " WHERE" : " AND") + " id BETWEEN ? AND ?");
            bind_all(st, w);
            const int bound = static_cast<int>(w.ints.size() + w.texts.size());
            st.bind(bound + 1, lo);
            st.bind(bound + 2, hi);
            std::string scratch;
            while (st.step()) {
                const RowView v = row_view(st);
                s.keys.push_back(make_key(v.id, v.score_value, v.updated, v.created, s.key_text,
                                          static_cast<std::uint32_t>(s.keys.size())));
                if (seen.fetch_add(1) + 1 > whole_limit) gave_up = true;
                if (gave_up) {
                    if (!s.shown.empty()) {
                        std::vector<Shown>().swap(s.shown);
                        s.shown_text.release();
                    }
                    continue;
                }
                s.shown.push_back(show(v, s.shown_text, scratch, today));
            }
        };
        for (std::size_t i = 0; i < ranges.size(); ++i) c.stretches.push_back(std::make_unique<Stretch>());
        read_at_once(ranges.size(), [&](std::size_t i) {
            read_stretch(*c.stretches[i], ranges[i].first, ranges[i].second);
        });
        c.whole = !gave_up;
        std::size_t n = 0;
        for (const auto& s : c.stretches) n += s->keys.size();
        c.keys.reserve(n);
        if (c.whole) c.by_row.reserve(n);
        for (const auto& s : c.stretches) {
            for (std::size_t i = 0; i < s->keys.size(); ++i) {
                SortKey k = s->keys[i];
                k.row = static_cast<std::uint32_t>(c.keys.size());
                c.keys.push_back(k);
                if (c.whole) c.by_row.push_back(&s->shown[i]);
            }
            std::vector<SortKey>().swap(s->keys);
        }
    }
    c.first = std::min(from, c.keys.size());
    c.last = std::min(c.first + want, c.keys.size());
    if (c.last == c.keys.size())
        std::sort(c.keys.begin(), c.keys.end(), before);
    else
        std::partial_sort(c.keys.begin(), c.keys.begin() + static_cast<std::ptrdiff_t>(c.last), c.keys.end(),
                          before);
    if (!c.whole) {
        std::string scratch;
        Statement row = db.prepare("SELECT " + lead_columns(db) + " FROM leads WHERE id = ?");
        for (std::size_t i = c.first; i < c.last; ++i) {
            row.reset();
            row.bind(1, c.keys[i].id);
            // Read in this call's snapshot; a row deleted meanwhile is left out.
            if (row.step()) c.page_rows.push_back(show(row_view(row), c.page_text, scratch, today));
        }
    }
    return c;
}

}  // namespace

std::int64_t visit_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                         std::int64_t offset, const std::function<void(const LeadItem&)>& visit) {
    const Collected c = collect(file, filters, limit, offset);
    LeadItem item;
    for (std::size_t k = 0; k < c.size(); ++k) {
        fill_item(item, c.at(k));
        visit(item);
    }
    return c.total();
}

LeadPage list_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                    std::int64_t offset) {
    LeadPage page;
    page.total =
        visit_leads(file, filters, limit, offset, [&page](const LeadItem& it) { page.items.push_back(it); });
    return page;
}

std::optional<LeadCard> lead_detail(const std::filesystem::path& file, std::int64_t lead_id) {
    Connection db = Connection::open_view(file);
    Statement st = db.prepare("SELECT " + lead_columns(db) + ", message_context FROM leads WHERE id = ?");
    st.bind(1, lead_id);
    if (!st.step()) return std::nullopt;
    const RowView row = row_view(st);
    TextBuffer text;
    std::string scratch;
    LeadCard card;
    fill_item(card, show(row, text, scratch, local_today()));
    card.fullMessage.assign(row.message.value_or(""));
    card.aiReasoning.assign(row.reasoning.value_or(""));
    card.context.assign(st.text_view(LEAD_COLUMN_COUNT).value_or(""));
    return card;
}

namespace detail {

namespace {

// Ids from `low` to `high`. Nothing when unknown.
std::optional<std::pair<std::int64_t, std::int64_t>> id_span(Connection& db, const Where& w) {
    if (w.run) {
        // A run that holds the table's first and last lead (as the one run
        // of a database does) spans the whole table: both ends come from
        // the table's tree at once instead of a scan of the run.
        Statement ends = db.prepare(
            "SELECT lo.id, hi.id FROM (SELECT id, run_id FROM leads ORDER BY id LIMIT 1) AS lo, "
            "(SELECT id, run_id FROM leads ORDER BY id DESC LIMIT 1) AS hi "
            "WHERE lo.run_id = ?1 AND hi.run_id = ?1");
        ends.bind(1, *w.run);
        if (ends.step() && !ends.is_null(0) && !ends.is_null(1))
            return std::make_pair(ends.int64(0), ends.int64(1));
    }
    // SQLite answers a lone MIN or MAX from the end of the table's tree, but
    // both in one select make it scan every row; for a run the scan stays,
    // since no index puts the ids right after the run.
    Statement st = db.prepare(w.run ? "SELECT MIN(id), MAX(id) FROM leads WHERE run_id = ?"
                                    : "SELECT (SELECT MIN(id) FROM leads), (SELECT MAX(id) FROM leads)");
    if (w.run) st.bind(1, *w.run);
    if (!st.step() || st.is_null(0) || st.is_null(1)) return std::nullopt;
    return std::make_pair(st.int64(0), st.int64(1));
}

// Below this many ids the matches are read on one connection.
constexpr std::int64_t STRETCH_IDS_MIN = 8192;

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> id_stretches(Connection& db, const Where& w,
                                                                unsigned most) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    const auto span = w.none ? std::nullopt : id_span(db, w);
    if (span && span->first >= 0 && span->second - span->first >= STRETCH_IDS_MIN) {
        const std::int64_t width = (span->second - span->first) / most + 1;
        for (std::int64_t lo = span->first; lo <= span->second; lo += width)
            ranges.emplace_back(lo, std::min(span->second, lo + width - 1));
    } else {
        ranges.emplace_back(std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
    }
    return ranges;
}

void read_at_once(std::size_t n, const std::function<void(std::size_t)>& read) {
    if (n == 0) return;
    std::vector<std::future<void>> helpers;
    for (std::size_t i = 1; i < n; ++i) helpers.push_back(std::async(std::launch::async, read, i));
    std::exception_ptr error;
    try {
        read(0);
    } catch (...) {
        error = std::current_exception();
    }
    for (auto& h : helpers) {
        try {
            h.get();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace store
