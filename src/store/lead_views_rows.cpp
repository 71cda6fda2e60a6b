#include "store/lead_views_detail.h"

#include "base/text.h"
#include "store/persons.h"

#include <fmt/format.h>

#include <iterator>

namespace store {
namespace detail {

namespace {

// Most databases have no manual score at all; their lists read as before.
bool manual_scores(Connection& db) {
    if (!db.has_table("persons")) return false;
    Statement st = db.prepare("SELECT EXISTS (SELECT 1 FROM persons WHERE manual_score IS NOT NULL)");
    return st.step() && st.int64(0) != 0;
}

}  // namespace

std::string lead_columns(Connection& db) {
    std::string out = std::string(LEAD_COLUMNS) + ", ";
    if (db.has_table("chats")) {
        out +=
            // A forum topic's lead shows its topic beside the group's title.
            "(SELECT title FROM chats WHERE chats.id = leads.chat_id) || COALESCE(CASE WHEN "
            "json_valid(message_context) AND json_extract(message_context, '$.topic') <> '' THEN ' — ' || "
            "json_extract(message_context, '$.topic') END, ''), "
            "(SELECT username FROM chats WHERE chats.id = leads.chat_id), ";
    } else {
        out += "NULL, NULL, ";
    }
    out +=
        "CASE WHEN json_valid(message_context) THEN json_extract(message_context, '$.post_id') END, "
        "CASE WHEN json_valid(message_context) THEN json_extract(message_context, '$.comment_id') END, "
        "telegram_user_id, ";
    if (db.has_table("persons")) {
        out +=
            "(SELECT CASE WHEN p.first_run_id < leads.run_id THEN '+' ELSE '' END || p.status FROM persons p"
            " WHERE p.telegram_user_id = leads.telegram_user_id), ";
    } else {
        out += "NULL, ";
    }
    if (manual_scores(db)) {
        out +=
            "(SELECT manual_score FROM persons p WHERE p.telegram_user_id = leads.telegram_user_id), "
            "(SELECT manual_reason FROM persons p WHERE p.telegram_user_id = leads.telegram_user_id)";
    } else {
        out += "NULL, NULL";
    }
    return out;
}

std::string key_columns(Connection& db) {
    if (!manual_scores(db)) return KEY_COLUMNS;
    return "id, " + score_expression(db) + ", updated_at, created_at";
}

std::string score_expression(Connection& db) {
    if (!manual_scores(db)) return "score";
    return "COALESCE((SELECT manual_score FROM persons p WHERE p.telegram_user_id = leads.telegram_user_id),"
           " score)";
}

// Packs a time of the exact 26-character form into two integers, so that comparing the pairs
// orders times as comparing the texts would. "2024-05-01 10:20:30.000123" gives high
// 20240501102030 and low 123. The outputs are written only on success.
bool stored_time_digits(std::string_view t, std::int64_t& high, std::int32_t& low) {
    constexpr std::string_view form = "0000-00-00 00:00:00.000000";
    if (t.size() != form.size()) return false;
    std::int64_t h = 0;
    std::int32_t l = 0;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = t[i];
        if (form[i] != '0') {
            if (c != form[i]) return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        // Index 19 is the dot. The 14 digits before it need 64 bits, while the 6 after it fit in
        // 32.
        if (i < 19)
            h = h * 10 + (c - '0');
        else
            l = l * 10 + (c - '0');
    }
    high = h;
    low = l;
    return true;
}

SortKey make_key(std::int64_t id, double score, std::optional<std::string_view> updated,
                 std::optional<std::string_view> created, TextBuffer& text, std::uint32_t row) {
    SortKey k;
    k.id = id;
    k.score = score;
    // An empty updated time counts as missing, so the created time takes its place.
    k.changed = text.put(updated && !updated->empty() ? updated : created);
    if (k.changed.present)
        k.stamped = stored_time_digits(TextBuffer::view(k.changed), k.stamp_high, k.stamp_low);
    k.row = row;
    return k;
}

// The key of the statement's current row of KEY_COLUMNS.
SortKey read_key(const Statement& st, TextBuffer& text, std::uint32_t row) {
    return make_key(st.int64(0), st.number(1).value, st.text_view(2), st.text_view(3), text, row);
}

// A name that is blank as trim sees it: nothing but white space.
bool all_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!ascii_space(c)) return false;
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        // A length of 0 means the bytes do not decode. They count as visible text, and returning
        // here also keeps the loop from standing still.
        if (len == 0 || !base::is_space(cp)) return false;
        i += len;
    }
    return true;
}

// The piece points at the given characters without copying them, so the argument must outlive it,
// as a string literal does.
Piece literal(std::string_view s) {
    return {s.data(), static_cast<std::uint32_t>(s.size()), true};
}

// The statement's current row, in place (valid until the next step).
RowView row_view(const Statement& st) {
    RowView r;
    r.id = st.int64(0);
    const auto score = st.number(1);
    r.score = score.whole;
    r.has_score = !score.null;
    r.score_value = score.value;
    r.updated = st.text_view(2);
    r.created = st.text_view(3);
    r.full_name = st.text_view(4);
    r.username = st.text_view(5);
    r.status = st.text_view(6);
    r.pains = st.text_view(7);
    r.reasoning = st.text_view(8);
    r.message = st.text_view(9);
    r.source = st.text_view(10);
    r.run_id = st.opt_int64(11);
    r.channel = st.text_view(12);
    r.channel_username = st.text_view(13);
    r.post_id = st.opt_int64(14);
    r.comment_id = st.opt_int64(15);
    r.person_id = st.int64(16);
    r.person = st.text_view(17);
    r.manual_score = st.opt_int64(18);
    r.manual_reason = st.text_view(19);
    if (r.manual_score) {
        // The specialist's score is the one the list orders by.
        r.score_value = static_cast<double>(*r.manual_score);
    }
    return r;
}

// The display work of one row; only the shortened texts are kept.
Shown show(const RowView& r, TextBuffer& out, std::string& scratch, std::chrono::year_month_day today) {
    Shown s;
    s.id = r.id;
    s.score = r.manual_score ? r.manual_score : r.score;
    if (r.manual_score) s.ai_score = r.score;
    s.run_id = r.run_id;
    s.person_id = r.person_id;
    std::string_view person = r.person.value_or("");
    s.seen_before = !person.empty() && person.front() == '+';
    if (s.seen_before) person.remove_prefix(1);
    s.seen_before = s.seen_before || (!person.empty() && person != "new");
    s.person_status = out.put(person.empty() ? std::string_view("new") : person);
    s.state = r.manual_score ? state_of(r.manual_score, "") : state_of(r.score, r.status.value_or(""));
    s.quality = quality_of(s.score);
    const std::string_view full_name = r.full_name.value_or("");
    s.name = all_blank(full_name) ? literal("Без имени") : out.put(full_name);
    s.username = out.put(r.username);
    if (r.manual_score) {
        const std::string_view why = r.manual_reason.value_or("");
        s.reason = out.put(why.empty() ? std::string_view("Оценка специалиста") : why);
    } else {
        primary_reason_to(scratch, r.pains, r.reasoning, r.has_score);
        s.reason = out.put(scratch);
    }
    short_text_to(scratch, r.message.value_or(""), MESSAGE_LIMIT);
    s.message = out.put(scratch);
    s.source = out.put(r.source);
    const std::string_view updated = r.updated.value_or("");
    const std::string_view changed = updated.empty() ? r.created.value_or("") : updated;
    s.found_at = out.put(human_date(changed, today));
    s.found_time = out.put(absolute_time(changed));
    s.channel = out.put(r.channel);
    s.channel_username = out.put(r.channel_username);
    s.link = out.put(lead_link(r.source, r.channel_username, r.post_id, r.comment_id));
    return s;
}

// Fills a (possibly reused) item; its strings keep their buffers between rows.
void fill_item(LeadItem& it, const Shown& s) {
    it.id = s.id;
    it.name.assign(TextBuffer::view(s.name));
    const std::string_view username = TextBuffer::view(s.username);
    if (username.empty()) {
        it.username.assign("—");
    } else {
        it.username.assign("@");
        it.username.append(username);
    }
    it.state.assign(s.state.key);
    it.stateLabel.assign(s.state.label);
    it.quality.assign(s.quality.key);
    put_quality_label(it.qualityLabel, s.score, s.quality);
    it.score = s.score;
    it.reason.assign(TextBuffer::view(s.reason));
    it.message.assign(TextBuffer::view(s.message));
    const auto source = TextBuffer::opt(s.source);
    it.source.assign(source.value_or(""));
    it.sourceLabel.assign(source_label_text(source));
    it.foundAt.assign(TextBuffer::view(s.found_at));
    it.runId = s.run_id;
    it.channel.assign(TextBuffer::view(s.channel));
    const std::string_view channel_username = TextBuffer::view(s.channel_username);
    it.channelUsername.clear();
    if (!channel_username.empty()) {
        it.channelUsername.assign("@");
        it.channelUsername.append(channel_username);
    }
    it.foundTime.assign(TextBuffer::view(s.found_time));
    it.link.assign(TextBuffer::view(s.link));
    it.personId = s.person_id;
    it.personStatus.assign(TextBuffer::view(s.person_status));
    it.personStatusLabel.assign(person_status_label(it.personStatus));
    it.seenBefore = s.seen_before;
    it.aiScore = s.ai_score;
}

}  // namespace detail

}  // namespace store
