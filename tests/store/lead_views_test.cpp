#include "store/lead_views.h"

#include "base/json.h"
#include "base/pacer.h"
#include "base/text.h"
#include "base/time.h"
#include "store/export.h"
#include "store/lead_views_dashboard.h"
#include "store/lead_views_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace {

using namespace std::chrono;
using store::LeadFilters;
using zk_test::LeadRow;
using zk_test::TempDb;

// Keeps the order of the page, so one comparison checks both which leads were selected and how
// they were sorted.
std::vector<std::int64_t> ids(const store::LeadPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& it : page.items) out.push_back(it.id);
    return out;
}

// Quality depends on the score, while the state depends on the score and the status together. A
// failed status wins over a good score: 90 with "analysis_error" is still labelled hot, but its
// state is "failed". Likewise 70 with "new" is warm and yet "checking", because only a processed
// lead counts as qualified.
TEST(LeadLabels, QualityAndStateBands) {
    struct Case {
        std::optional<std::int64_t> score;
        std::string status;
        std::string quality, quality_label;
        int quality_rank;
        std::string state, state_label;
    };
    // The scores sit on both sides of each border: 44 and 45, 64 and 65, 79 and 80. A comparison
    // changed from "at least" to "more than" would move exactly one of them. A missing score is
    // not the same as 0: it has no number in its label and rank 0, while a real 0 is "not_lead"
    // with rank 1.
    const Case cases[] = {
        {std::nullopt, "new", "unverified", "Не проверен", 0, "checking", "Еще проверяем"},
        {0, "skipped", "not_lead", "Не лид · 0", 1, "rejected", "Не лид"},
        {44, "skipped", "not_lead", "Не лид · 44", 1, "rejected", "Не лид"},
        {45, "queued", "cool", "Прохладный · 45", 2, "qualified", "Лид"},
        {64, "queued", "cool", "Прохладный · 64", 2, "qualified", "Лид"},
        {65, "queued", "warm", "Теплый · 65", 3, "qualified", "Лид"},
        {79, "queued", "warm", "Теплый · 79", 3, "qualified", "Лид"},
        {80, "queued", "hot", "Горячий · 80", 5, "qualified", "Лид"},
        {100, "queued", "hot", "Горячий · 100", 5, "qualified", "Лид"},
        {90, "analysis_error", "hot", "Горячий · 90", 5, "failed", "Не удалось проверить"},
        {std::nullopt, "error", "unverified", "Не проверен", 0, "failed", "Не удалось проверить"},
        {70, "new", "warm", "Теплый · 70", 3, "checking", "Еще проверяем"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality_label + " / " + c.status);
        const auto q = store::quality_from_score(c.score, c.status);
        EXPECT_EQ(q.key, c.quality);
        EXPECT_EQ(q.label, c.quality_label);
        EXPECT_EQ(q.rank, c.quality_rank);
        const auto s = store::result_state_from_score(c.score, c.status);
        EXPECT_EQ(s.key, c.state);
        EXPECT_EQ(s.label, c.state_label);
    }
    // An unknown source and a missing one share the same general text, so a new kind of source
    // still gets a readable label.
    EXPECT_EQ(store::source_label(std::string_view("channel_comment")), "из комментария");
    EXPECT_EQ(store::source_label(std::string_view("channel_admin")), "из описания канала");
    EXPECT_EQ(store::source_label(std::string_view("group_message")), "из чата");
    EXPECT_EQ(store::source_label(std::string_view("other")), "из Telegram");
    EXPECT_EQ(store::source_label(std::nullopt), "из Telegram");
}

TEST(LeadLabels, ShortTextCollapsesAndCuts) {
    // This letter takes two bytes in UTF-8, so the text is 200 characters but 400 bytes. Counting
    // bytes would cut it after about 75 letters. The ellipsis counts toward the limit, which
    // leaves 149 letters out of 150.
    const std::string ru200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "ж";
        return s;
    }();
    std::string expected149;
    for (int i = 0; i < 149; ++i) expected149 += "ж";
    EXPECT_EQ(store::short_text(ru200, 150), expected149 + "…");

    // After collapsing there are 148 letters, one blank and then the rest. The first 149
    // characters therefore end in that blank, which is dropped before the ellipsis, giving a
    // result one character shorter than the limit.
    std::string with_blank_at_cut(148, 'a');
    with_blank_at_cut += "  b" + std::string(60, 'c');
    EXPECT_EQ(store::short_text(with_blank_at_cut, 150), std::string(148, 'a') + "…");

    // A text exactly at the limit is returned whole; the cut starts at one character more.
    EXPECT_EQ(store::short_text(std::string(150, 'x'), 150), std::string(150, 'x'));
    // Each seventh piece is a run of three whitespace characters that collapses to one blank, so
    // the cut position has to be counted in collapsed characters and not in those of the source
    // text.
    std::string long_ru;
    for (int i = 0; i < 3000; ++i) long_ru += i % 7 == 6 ? " \n " : "щ";
    std::string long_expected = base::cut(base::collapse_whitespace(long_ru), 149);
    while (long_expected.back() == ' ') long_expected.pop_back();
    EXPECT_EQ(store::short_text(long_ru, 150), long_expected + "…");
    // Leading blanks use up none of the limit: 5000 of them still leave the whole word.
    EXPECT_EQ(store::short_text(std::string(5000, ' ') + "слово", 150), "слово");
    // Ill-formed bytes are shown as U+FFFD, as everywhere else.
    EXPECT_EQ(store::short_text("a\xff  b", 150), "a\xEF\xBF\xBD b");
    // The no-break space, the ideographic space and the line separator count as blanks just as the
    // ASCII ones do, both at the ends and inside the text.
    EXPECT_EQ(store::short_text("\u00a0\u3000 x\u2028y ", 150), "x y");
    EXPECT_EQ(store::short_text("abcdef", 3), "ab…");
    // Collapsed, this is "ab cdef"; three characters give "ab " and the blank goes, so the result
    // has three characters although four were allowed.
    EXPECT_EQ(store::short_text("ab  cdef", 4), "ab…");
    EXPECT_EQ(store::short_text("  один\n\tдва  ", 150), "один два");
    // Text that is empty after trimming becomes a dash, so the caller never gets an empty string
    // to show.
    EXPECT_EQ(store::short_text(" \n ", 150), "—");
    EXPECT_EQ(store::short_text("", 150), "—");
}

// Texts glued from blanks of every kind, letters of one to four bytes, and
// ill-formed bytes.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
    // Several pieces are incomplete UTF-8 sequences, so whatever follows them lands where a
    // continuation byte was expected and the decoder has to recover there. The quote, the
    // backslash and the comma matter when the text is placed inside a JSON string: they can end
    // the string early or start an escape.
    static const std::vector<std::string> parts = {
        "a",
        "bc",
        " ",
        "  ",
        "\t\n",
        "\r",
        "ж",
        "щука",
        "€",
        "😀",
        "\xC2\xA0",
        "\xC2\x85",
        "\xE1\x9A\x80",
        "\xE2\x80\x80",
        "\xE2\x80\xAF",
        "\xE2\x81\x9F",
        "\xE3\x80\x80",
        "\x1F",
        "\xFF",
        "\xD0",
        "\xE2\x82",
        "\"",
        "\\",
        ",",
    };
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) s += parts[rng() % parts.size()];
    return s;
}

// short_text as its definition reads: collapse, trim, cut, drop the blanks at the cut.
std::string short_text_by_definition(std::string_view value, std::size_t limit) {
    // Collapsing comes first because the limit applies to the collapsed text. This version walks
    // the whole input, however long, which makes it plain enough to serve as the reference for the
    // faster one.
    const std::string s = base::collapse_whitespace(value);
    if (s.empty()) return "—";
    if (base::length(s) <= limit) return s;
    // The guard stops the unsigned subtraction from wrapping around at limit 0. In that case
    // nothing is kept and a non-empty text becomes the ellipsis alone.
    std::string cut = base::cut(s, limit > 0 ? limit - 1 : 0);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "…";
}

// The seed is fixed, so a failing round comes back on each run with the same input.
TEST(LeadLabels, FastShortTextAndReasonAgreeWithTheirDefinitions) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Up to 15 pieces against limits from 0 to 11 keep the text close to the limit, so that
        // both the whole and the cut outcome turn up often, along with empty texts.
        const std::string text = random_text(rng, rng() % 16);
        const std::size_t limit = rng() % 12;
        // PrintToString escapes the raw bytes, which keeps a failure message readable when the
        // text is not valid UTF-8.
        SCOPED_TRACE(testing::Message() << testing::PrintToString(text) << " limit " << limit);
        ASSERT_EQ(store::short_text(text, limit), short_text_by_definition(text, limit));
    }
    // Pain points as the scoring writes them, and worse; the reason is the
    // first element whenever the text parses as a non-empty array.
    for (int i = 0; i < 20000; ++i) {
        // Builds something close to an array of none to two elements. A number may stand in for a
        // string, the closing bracket may be absent, and a quote or a backslash from the random
        // text may break the syntax.
        std::string pains = rng() % 2 ? " [" : "[";
        const int n = static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) {
            if (k) pains += rng() % 2 ? ", " : ",";
            pains += rng() % 8 == 0 ? "12" : "\"" + random_text(rng, rng() % 5) + "\"";
        }
        // Without the bracket the text no longer parses. With no elements it is just "[", and the
        // expected reason is then that same "[".
        pains += rng() % 6 == 0 ? "" : "]";
        if (rng() % 6 == 0) pains += " \n";
        SCOPED_TRACE(testing::PrintToString(pains));
        // A parse failure comes back as a discarded value instead of an exception, which gives
        // three outcomes: the raw text when it does not parse, the first element when there is
        // one, and the fixed phrase for an empty array. A first element that is a number is shown
        // as its JSON text, "12".
        const base::Json j = base::parse_json(pains);
        std::string expected;
        if (j.is_discarded())
            expected = short_text_by_definition(pains, 90);
        else if (j.is_array() && !j.empty())
            expected = short_text_by_definition(
                j.front().is_string() ? j.front().get<std::string>() : base::dump_json(j.front()), 90);
        else
            expected = "ИИ не нашёл явную причину";
        // No reasoning is passed and the lead counts as scored, so an empty array can only end in
        // that one fixed phrase.
        ASSERT_EQ(store::primary_reason(pains, std::nullopt, true), expected);
    }
}

TEST(LeadLabels, HumanDate) {
    // The current day is passed in, so the expected words do not depend on when the test runs.
    const year_month_day today{year{2025}, month{3}, day{10}};
    struct Case {
        std::string value, expected;
    };
    // Only calendar days are compared, not hours: one second after midnight and one before the
    // next are both today. One to six days back are given in words, while seven days back or a day
    // in the future is written as a date. A value that is not a real date, including February 30,
    // is shown as its first ten characters.
    const Case cases[] = {
        {"", "неизвестно"},
        {"2025-03-10 00:00:01.000001", "сегодня"},
        {"2025-03-10T23:59:59", "сегодня"},
        {"2025-03-09 12:00:00", "вчера"},
        {"2025-03-08 12:00:00", "2 дня назад"},
        {"2025-03-04 12:00:00", "6 дня назад"},
        {"2025-03-03 12:00:00", "03.03.2025"},
        {"2025-03-11 12:00:00", "11.03.2025"},
        {"2024-12-31T10:00:00Z", "31.12.2024"},
        {"2025-03-10", "сегодня"},
        {"вчера вечером, точно", "вчера вече"},
        {"2025-02-30 10:00:00", "2025-02-30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(store::human_date(c.value, today), c.expected);
    }
}

TEST(LeadLabels, PrimaryReason) {
    // With a limit of 90, these 120 letters become 89 and the ellipsis.
    const std::string long_pain(120, 'p');
    struct Case {
        std::string name;
        std::optional<std::string> pains, reasoning;
        bool scored;
        std::string expected;
    };
    // The sources are tried in order: the first pain point, then the reasoning with its blanks
    // collapsed, then a fixed phrase. That phrase depends on whether the lead was scored, so a
    // lead still waiting is not described as one where nothing was found. Unparsable pain points
    // are shown as they are and do not fall through to the reasoning.
    const Case cases[] = {
        {"first pain", R"(["не сплю ночами", "тревога"])", "всё плохо", true, "не сплю ночами"},
        {"long pain cut to 90", "[\"" + long_pain + "\"]", std::nullopt, true, std::string(89, 'p') + "…"},
        {"broken json is shown raw", "не json [", "reason", true, "не json ["},
        {"empty array falls to reasoning", "[]", "  устала \n от всего ", true, "устала от всего"},
        {"no reason, scored", "[]", std::nullopt, true, "ИИ не нашёл явную причину"},
        {"no reason, unscored", std::nullopt, std::nullopt, false, "Причина пока не определена"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The views point into the strings of the case, which outlive the call. An unset optional
        // stays unset, so a missing value is never passed on as an empty text.
        std::optional<std::string_view> p, r;
        if (c.pains) p = *c.pains;
        if (c.reasoning) r = *c.reasoning;
        EXPECT_EQ(store::primary_reason(p, r, c.scored), c.expected);
    }
}

TEST(RunLabels, TitleAndDuration) {
    // A title made of blanks counts as none, so the keywords are used: the first three by name and
    // the other two as "+2".
    EXPECT_EQ(store::run_title("   ", {"a", "b", "c", "d", "e"}), "a, b, c +2");
    EXPECT_EQ(store::run_title(" Мой поиск ", {"a"}), "Мой поиск");
    // Blank keywords are dropped before the joining. If none remain, the fixed title is used and
    // not a row of commas.
    EXPECT_EQ(store::run_title("", {" ", ""}), "Поиск без ключевых слов");
    EXPECT_EQ(store::run_title("", {"коуч", " ", "психолог"}), "коуч, психолог");

    struct Case {
        std::optional<std::string> a, b;
        std::string expected;
    };
    // Only the two largest units are shown: 1 hour, 2 minutes and 5.9 seconds become hours and
    // minutes, and 65 seconds become "1м 5с". An end before the start is held at zero. A missing
    // end or an unreadable start gives the dash, since no length can be worked out.
    const Case cases[] = {
        {"2025-03-07 10:00:00.000000", "2025-03-07 11:02:05.900000", "1ч 2м"},
        {"2025-03-07 10:00:00", "2025-03-07 10:01:05", "1м 5с"},
        {"2025-03-07 10:00:00", "2025-03-07 10:00:00", "0с"},
        {"2025-03-07 10:00:00", "2025-03-07 09:00:00", "0с"},
        {"2025-03-07 10:00:00", std::nullopt, "—"},
        {"когда-то", "2025-03-07 10:00:00", "—"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::optional<std::string_view> a, b;
        if (c.a) a = *c.a;
        if (c.b) b = *c.b;
        EXPECT_EQ(store::run_duration(a, b), c.expected);
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// and no rows carry over.
class LeadViews : public ::testing::Test {
  protected:
    TempDb db;
};

TEST_F(LeadViews, WhereALeadWasFoundItsChannelTimeAndLink) {
    const auto run = db.add_run("2025-03-07 10:00:00.000000");
    const auto open = db.add_chat("Коучинг «Старт»", 100, std::nullopt);
    db.exec("UPDATE chats SET username = 'coach_start' WHERE id = " + std::to_string(open));
    const auto closed = db.add_chat("Закрытый клуб", 100, std::nullopt);  // no username
    struct Case {
        const char* name;
        std::optional<std::int64_t> chat;
        std::string source;
        std::optional<std::string> context;
        std::string updated;
        std::string channel, channel_username, time, link;
    };
    const std::string ids = R"({"channel": "x", "post_id": 7, "comment_id": 301})";
    const Case cases[] = {
        {"comment under a public post", open, "channel_comment", ids, "2025-03-07 14:05:09.123456",
         "Коучинг «Старт»", "@coach_start", "07.03.2025 14:05", "https://t.me/coach_start/7?comment=301"},
        {"comment stored before the ids were kept", open, "channel_comment", R"({"channel": "x"})",
         "2025-03-07T09:30:00", "Коучинг «Старт»", "@coach_start", "07.03.2025 09:30", ""},
        {"context that is no JSON", open, "channel_comment", "просто текст", "2025-03-07", "Коучинг «Старт»",
         "@coach_start", "07.03.2025 00:00", ""},
        {"a channel's description", open, "channel_admin", std::nullopt, "2025-03-07 14:05:09.123456",
         "Коучинг «Старт»", "@coach_start", "07.03.2025 14:05", "https://t.me/coach_start"},
        {"a channel without username", closed, "channel_comment", ids, "2025-03-07 14:05:09.123456",
         "Закрытый клуб", "", "07.03.2025 14:05", ""},
        {"no channel", std::nullopt, "channel_comment", ids, "вчера", "", "", "вчера", ""},
        // A group's message: its own link, and a forum topic beside the group's title.
        {"a group's message", open, "group_message", R"({"channel": "x", "topic": "", "comment_id": 44})",
         "2025-03-07 14:05:09.123456", "Коучинг «Старт»", "@coach_start", "07.03.2025 14:05",
         "https://t.me/coach_start/44"},
        {"a forum topic's message", open, "group_message",
         R"({"channel": "x", "topic": "Ищу специалиста", "comment_id": 45})", "2025-03-07 14:05:09.123456",
         "Коучинг «Старт» — Ищу специалиста", "@coach_start", "07.03.2025 14:05",
         "https://t.me/coach_start/45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.exec("DELETE FROM leads");
        LeadRow r;
        r.run_id = run;
        r.score = 70;
        r.chat_id = c.chat;
        r.source = c.source;
        r.context = c.context;
        r.updated_at = c.updated;
        const auto id = db.add_lead(r);
        LeadFilters f;
        f.runId = run;
        const auto page = store::list_leads(db.path(), f, 10);
        ASSERT_EQ(page.items.size(), 1u);
        const auto& it = page.items[0];
        EXPECT_EQ(it.channel, c.channel);
        EXPECT_EQ(it.channelUsername, c.channel_username);
        EXPECT_EQ(it.foundTime, c.time);
        EXPECT_EQ(it.link, c.link);
        const auto card = store::lead_detail(db.path(), id);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->link, c.link);
        EXPECT_EQ(card->context, c.context.value_or(""));
    }
}

TEST_F(LeadViews, QualityFiltersSelectTheirBands) {
    const auto run = db.add_run("2025-03-07 10:00:00.000000");
    // Maps each score to the id of its lead, so that the cases below can name rows by score. The
    // missing score gets -1, which no inserted score uses.
    std::map<std::int64_t, std::int64_t> by_score;
    for (const std::optional<std::int64_t> s :
         {std::optional<std::int64_t>{100}, {80}, {79}, {65}, {64}, {45}, {44}, {0}, {std::nullopt}}) {
        LeadRow r;
        r.run_id = run;
        r.score = s;
        const auto id = db.add_lead(r);
        by_score[s.value_or(-1)] = id;
    }
    struct Case {
        std::string quality;
        std::vector<std::int64_t> scores;  // -1 stands for no score
    };
    // Several names select the same band: "high" equals "hot", "medium" equals "warm", "low"
    // equals "cool" and "not_fit" equals "not_lead". "best" takes everything from 45 up. A name
    // that is not known does not filter at all, so the last case expects the unscored lead as
    // well.
    const Case cases[] = {
        {"best", {100, 80, 79, 65, 64, 45}},
        {"hot", {100, 80}},
        {"high", {100, 80}},
        {"warm", {79, 65}},
        {"medium", {79, 65}},
        {"cool", {64, 45}},
        {"low", {64, 45}},
        {"not_lead", {44, 0}},
        {"not_fit", {44, 0}},
        {"unverified", {-1}},
        {"anything", {100, 80, 79, 65, 64, 45, 44, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        LeadFilters f;
        f.quality = c.quality;
        // The run and contact filters keep their defaults here, so these rows show up only because
        // they belong to the latest run and have a username.
        const auto page = store::list_leads(db.path(), f, 300);
        std::vector<std::int64_t> expected;
        for (const auto s : c.scores) expected.push_back(by_score.at(s));
        // Unscored counts as 0; equal last-change times tie-break by the later id.
        if (c.quality == "anything") std::swap(expected[7], expected[8]);
        EXPECT_EQ(ids(page), expected);
        EXPECT_EQ(page.total, static_cast<std::int64_t>(expected.size()));
    }
}

TEST_F(LeadViews, DefaultFiltersUseLatestRunAndRequireUsername) {
    const auto old_run = db.add_run("2025-03-07 10:00:00.000000");
    // Written with a "T": the latest run is chosen by parsed time, not by text order.
    const auto new_run = db.add_run("2025-03-07T11:00:00");
    // This run has the highest id but the earliest start, so choosing the latest run by id would
    // pick the wrong one.
    const auto older_but_higher_id = db.add_run("2025-03-07 09:00:00");
    (void)older_but_higher_id;
    LeadRow r;
    r.score = 90;
    r.run_id = old_run;
    db.add_lead(r);
    r.run_id = new_run;
    const auto shown = db.add_lead(r);
    // The same row object is reused, so run and score carry over. A null username and an empty one
    // both count as no contact, which is why two of the three leads in this run are hidden by
    // default.
    r.username = std::nullopt;
    db.add_lead(r);
    r.username = "";
    db.add_lead(r);

    const auto page = store::list_leads(db.path());
    EXPECT_EQ(ids(page), std::vector<std::int64_t>{shown});
    EXPECT_EQ(page.total, 1);

    LeadFilters any_contact;
    any_contact.contact = "any";
    EXPECT_EQ(store::list_leads(db.path(), any_contact).total, 3);
    // The three scores are equal, so the row inserted last comes first. Its username is the empty
    // text, shown as a dash.
    const auto item = store::list_leads(db.path(), any_contact).items;
    EXPECT_EQ(item.front().username, "—");

    LeadFilters by_run;
    // A run named in the filter replaces the default choice of the latest one.
    by_run.runId = old_run;
    EXPECT_EQ(store::list_leads(db.path(), by_run).total, 1);

    const auto runs = store::list_search_runs(db.path());
    ASSERT_EQ(runs.size(), 3u);
    // Runs come newest first by start time. The counts differ by what they require: three leads
    // were found and all three qualify with 90, but only the one with a username is shown.
    EXPECT_EQ(runs[0].id, new_run);
    EXPECT_EQ(runs[0].found, 3);
    EXPECT_EQ(runs[0].qualified, 3);
    EXPECT_EQ(runs[0].shown, 1);
    EXPECT_EQ(runs[1].id, old_run);
}

TEST_F(LeadViews, OrderAndPaging) {
    const auto run = db.add_run("2025-03-07 10:00:00");
    auto add = [&](std::optional<std::int64_t> score, std::optional<std::string> updated,
                   std::string created) {
        LeadRow r;
        r.run_id = run;
        r.score = score;
        r.updated_at = std::move(updated);
        r.created_at = std::move(created);
        return db.add_lead(r);
    };
    // The order is score first, then last change, then id. The lead with 90 leads despite its old
    // date. Of the two with 70, the one changed at 12:00 beats the one from 10:00. The missing
    // score ties with 0, and there March 9 comes before March 8.
    const auto a = add(70, "2025-03-07 10:00:00.000001", "2025-03-01 00:00:00");
    const auto b = add(70, std::nullopt, "2025-03-07 12:00:00");  // falls back to created_at
    const auto c = add(90, "2025-03-01 00:00:00", "2025-03-01 00:00:00");
    const auto d = add(std::nullopt, "2025-03-09 00:00:00", "2025-03-09 00:00:00");
    const auto e = add(0, "2025-03-08 00:00:00", "2025-03-08 00:00:00");
    LeadFilters all;
    all.quality = "all";
    EXPECT_EQ(ids(store::list_leads(db.path(), all, 10)), (std::vector<std::int64_t>{c, b, a, d, e}));
    // Skipping two of the five leaves the third and fourth. The total still counts every match, so
    // a pager can tell how many pages there are, even when the requested offset lies past the end.
    const auto page = store::list_leads(db.path(), all, 2, 2);
    EXPECT_EQ(ids(page), (std::vector<std::int64_t>{a, d}));
    EXPECT_EQ(page.total, 5);
    EXPECT_TRUE(store::list_leads(db.path(), all, 2, 10).items.empty());
    EXPECT_EQ(store::list_leads(db.path(), all, 2, 10).total, 5);
    // Small pages and pages that cover most matches are read differently; both give slices of one order.
    const std::vector<std::int64_t> order = {c, b, a, d, e};
    for (std::int64_t limit = 1; limit <= 5; ++limit)
        for (std::int64_t offset = 0; offset <= 5; ++offset) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << " offset " << offset);
            // Both ends are clamped because an iterator may not move past the end of the vector.
            // Limit 4 at offset 3 gives the last two ids, and offset 5 gives an empty range.
            const auto from = order.begin() + std::min<std::int64_t>(offset, 5);
            const auto to = from + std::min<std::int64_t>(limit, order.end() - from);
            EXPECT_EQ(ids(store::list_leads(db.path(), all, limit, offset)),
                      std::vector<std::int64_t>(from, to));
        }
}

TEST_F(LeadViews, BigAndSmallPagesGiveSlicesOfTheSqlOrder) {
    // Enough leads for the reading in batches and for a big page that gives
    // up keeping rows; scores and times repeat, some are missing or in
    // other forms, so every step of the order matters.
    const auto run = db.add_run("2025-03-07 10:00:00");
    // The fixed seed gives the same 5000 rows on each run.
    std::mt19937 rng(5);
    const std::vector<std::optional<std::string>> times = {
        "2025-03-07 14:05:09.123456",
        "2025-03-07 14:05:09.123457",
        "2025-03-07 14:05:10.000000",
        "2025-03-07 14:05:09",
        "2025-03-07T14:05:09.5",
        "",
        std::nullopt,
        "2024-12-31 23:59:59.999999",
        "вчера",
    };
    // One transaction around the inserts saves SQLite from committing, and syncing the file, once
    // per row.
    db.exec("BEGIN");
    for (int i = 0; i < 5000; ++i) {
        LeadRow r;
        r.run_id = run;
        // The scores are 0, 20, 40, 60 or 80, with about one in seven missing. So few values over
        // so many rows make long ties, which the time and then the id have to break.
        r.score = rng() % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 5 * 20);
        r.updated_at = times[rng() % times.size()];
        // Only the first five entries may be used here: they are real times, while a later one is
        // an unset optional that must not be dereferenced.
        r.created_at = *times[rng() % 5];
        // The number makes each message unique, so the export check below notices two rows that
        // changed places.
        r.message = "сообщение " + std::to_string(i);
        db.add_lead(r);
    }
    db.exec("COMMIT");
    // Ids far enough apart for a big page to read stretches of them at once.
    db.exec("UPDATE leads SET id = id * 4 + 100000");
    std::vector<std::int64_t> sql_order;
    {
        sqlite3_stmt* st = nullptr;
        // SQLite itself supplies the expected order. Times are compared as text here, so the form
        // with a "T" sorts after the one with a blank on the same day, and a word in Cyrillic
        // sorts after any digit. The list has to agree with that even for such values.
        sqlite3_prepare_v2(db.handle(),
                           "SELECT id FROM leads ORDER BY COALESCE(score, 0) DESC, "
                           "COALESCE(NULLIF(updated_at, ''), created_at) DESC, id DESC",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) sql_order.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
    }
    ASSERT_EQ(sql_order.size(), 5000u);
    LeadFilters all;
    all.quality = "all";
    all.contact = "any";
    const auto whole = store::list_leads(db.path(), all, 100000);
    EXPECT_EQ(whole.total, 5000);
    EXPECT_EQ(ids(whole), sql_order);
    // Seventeen pages, the last with 200 rows, are joined. A row lost or repeated at the border of
    // two pages would make the result differ from the full order.
    std::vector<std::int64_t> stitched;
    for (std::int64_t offset = 0; offset < 5000; offset += 300) {
        const auto page = ids(store::list_leads(db.path(), all, 300, offset));
        stitched.insert(stitched.end(), page.begin(), page.end());
    }
    EXPECT_EQ(stitched, sql_order);
    // A big page among many more matches keeps only the keys.
    EXPECT_EQ(ids(store::list_leads(db.path(), all, 1000, 1000)),
              std::vector<std::int64_t>(sql_order.begin() + 1000, sql_order.begin() + 2000));
    // Items are the same whichever way they were read.
    const auto small = store::list_leads(db.path(), all, 5, 4095).items;
    // Compares whole items and not only ids, so a field filled in by just one of the ways of
    // reading would show up.
    for (std::size_t i = 0; i < small.size(); ++i)
        EXPECT_EQ(small[i].to_json(), whole.items[4095 + i].to_json()) << i;
    // An export formats parts of the page at once; they reach the file in order.
    const auto res = store::export_leads(db.path(), db.dir(), all, "json", db.dir() / "all.json");
    // The size is asserted before the loop, because a shorter file would otherwise be indexed past
    // its end.
    std::ifstream in(res.path, std::ios::binary);
    const base::Json file = base::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(file.is_array());
    ASSERT_EQ(file.size(), whole.items.size());
    for (std::size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i]["message"], whole.items[i].message) << i;
}

// On virtual time long past: "today" and the day cutoffs follow the injected
// clock, not the machine's.
TEST_F(LeadViews, SourceAndDateFilters) {
    // The pacer is shared by the whole process, so the current one is kept in order to be put
    // back.
    const auto old_pacer = base::current_pacer();
    base::set_pacer(std::make_shared<base::VirtualPacer>(0.5, system_clock::from_time_t(1717243200)));
    // The destructor puts the pacer back however the test ends, including by an exception.
    // Otherwise the tests that follow would run on virtual time.
    struct Restore {
        std::shared_ptr<base::Pacer> pacer;
        ~Restore() { base::set_pacer(pacer); }
    } restore{old_pacer};
    const auto run = db.add_run("2025-03-07 10:00:00");
    // Read after the virtual clock is set; taken earlier, these times would come from the real
    // clock and fall outside the expected windows.
    const std::string now = base::now_local();
    // Ten days is outside the 7-day window but inside the 30-day one, and forty days is outside 30
    // but inside a year. Each wider filter thus adds exactly one lead.
    const std::string ten_days_ago = base::format_local(base::now() - hours(24 * 10));
    const std::string forty_days_ago = base::format_local(base::now() - hours(24 * 40));
    LeadRow r;
    r.run_id = run;
    r.score = 50;
    r.updated_at = now;
    const auto today_comment = db.add_lead(r);
    r.source = "channel_admin";
    r.updated_at = ten_days_ago;
    const auto admin_10d = db.add_lead(r);
    r.source = "group_message";
    // With no update time the date filter falls back to the creation time, so the old date has to
    // be set there.
    r.updated_at = std::nullopt;
    r.created_at = forty_days_ago;
    const auto old_group = db.add_lead(r);

    struct Case {
        std::string source, date;
        std::vector<std::int64_t> expected;
    };
    // The scores are equal, so the expected ids also run from the newest change to the oldest.
    const Case cases[] = {
        {"comments", "all", {today_comment}},       {"admins", "all", {admin_10d}},
        {"all", "today", {today_comment}},          {"all", "7d", {today_comment}},
        {"all", "30d", {today_comment, admin_10d}}, {"all", "year", {today_comment, admin_10d, old_group}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + "/" + c.date);
        LeadFilters f;
        f.source = c.source;
        f.date = c.date;
        EXPECT_EQ(ids(store::list_leads(db.path(), f)), c.expected);
    }
}

TEST_F(LeadViews, LeadItemAndCardFields) {
    const auto run = db.add_run("2025-03-07 10:00:00");
    LeadRow r;
    r.run_id = run;
    r.score = 79;
    // A name of blanks is treated as missing and replaced by a fixed text, so the card is never
    // left without a heading.
    r.full_name = " ";
    r.username = "Anna_K";
    // Longer than the preview limit: the short message keeps 149 letters and the ellipsis, while
    // the full one keeps all 200.
    r.message = std::string(200, 'm');
    r.pain_points = R"(["тревога"])";
    r.ai_reasoning = "подробно";
    r.context = R"({"post_id": 5})";
    const auto id = db.add_lead(r);

    const auto card = store::lead_detail(db.path(), id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->name, "Без имени");
    EXPECT_EQ(card->username, "@Anna_K");
    EXPECT_EQ(card->stateLabel, "Лид");
    EXPECT_EQ(card->qualityLabel, "Теплый · 79");
    EXPECT_EQ(card->reason, "тревога");
    EXPECT_EQ(card->message, std::string(149, 'm') + "…");
    EXPECT_EQ(card->fullMessage, std::string(200, 'm'));
    EXPECT_EQ(card->aiReasoning, "подробно");
    EXPECT_EQ(card->context, R"({"post_id": 5})");
    EXPECT_EQ(card->foundAt, "07.03.2025");
    EXPECT_EQ(card->runId, run);

    const auto j = card->to_json();
    // The keys are compared as a list, so their order counts too. A field added, renamed or moved
    // in the JSON makes this fail.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "username", "state", "stateLabel", "quality",
                                        "qualityLabel", "score", "reason", "message", "source", "sourceLabel",
                                        "foundAt", "runId", "fullMessage", "aiReasoning", "context"}));
    // An id that is not in the table gives an empty result and not an exception.
    EXPECT_FALSE(store::lead_detail(db.path(), id + 100));
}

TEST_F(LeadViews, ReadsTheDatabaseThatInitDbOpened) {
    // The fixture has already opened its own database, so this second one checks that the path
    // follows the latest opening.
    TempDb other;
    EXPECT_EQ(store::views_db_path(), other.path());
}

TEST_F(LeadViews, NoRunsAtAll) {
    // No run is set, and none exists. The default scope then matches nothing instead of falling
    // back to all leads; they are reachable only with scope "all".
    LeadRow r;
    r.score = 60;
    db.add_lead(r);
    db.add_lead(r);
    EXPECT_EQ(store::list_leads(db.path()).total, 0);
    LeadFilters all;
    all.scope = "all";
    EXPECT_EQ(store::list_leads(db.path(), all).total, 2);

    // The top-level counts follow the requested scope, while the nested "all" counts the whole
    // table whichever scope was asked for.
    const auto last = store::stats(db.path());
    EXPECT_EQ(last.found, 0);
    EXPECT_EQ(last.shown, 0);
    EXPECT_EQ(last.all.found, 2);
    EXPECT_FALSE(last.lastRun);
    const auto everything = store::stats(db.path(), "all");
    EXPECT_EQ(everything.found, 2);
    EXPECT_EQ(everything.qualified, 2);
    EXPECT_EQ(everything.shown, 2);
}

TEST(LeadViewsDegraded, DatabaseWithoutRunTable) {
    // Starts without the usual tables, since the statement below creates a leads table of its own.
    TempDb db(false);
    db.exec(
        R"(CREATE TABLE leads (id INTEGER PRIMARY KEY, telegram_user_id BIGINT, username TEXT, full_name TEXT,
               chat_id INTEGER, run_id INTEGER, source TEXT, message_text TEXT, message_context TEXT, score INTEGER,
               pain_points TEXT, niche TEXT, is_business_owner BOOLEAN, ai_reasoning TEXT, analysis_version INTEGER,
               status TEXT, created_at DATETIME, updated_at DATETIME);
               INSERT INTO leads (telegram_user_id, username, message_text, score, status, created_at)
               VALUES (1, 'a', 'text', 70, 'queued', '2025-01-01 00:00:00');)");
    // With no table of runs there is no latest run, so the list is empty and not an error, and the
    // overall total still finds the one lead.
    EXPECT_EQ(store::list_leads(db.path()).total, 0);
    const auto s = store::stats(db.path());
    EXPECT_EQ(s.found, 0);
    EXPECT_EQ(s.all.found, 1);
    EXPECT_TRUE(store::list_search_runs(db.path()).empty());
    // This path treats the database file as a directory, so it cannot be opened on any run.
    EXPECT_THROW(store::list_leads(db.path() / "missing.db"), store::ViewError);
    // A file that is no database fails on its first read, still as a view failure.
    const auto junk = db.path().parent_path() / "junk.db";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before it is read.
    std::ofstream(junk, std::ios::binary) << std::string(4096, 'x');
    EXPECT_THROW(store::list_leads(junk), store::ViewError);
    EXPECT_THROW(store::dashboard_data(junk), store::ViewError);
}

TEST_F(LeadViews, StatsOfTheLatestRun) {
    const auto old_run = db.add_run("2025-03-01 10:00:00");
    // The keywords hold a number and a blank entry, and the title is blank, so the title has to be
    // built from the keywords.
    const auto last = db.add_run("2025-03-07 10:00:00", "2025-03-07 10:01:05", R"(["коуч", 5, "  "])", "  ");
    LeadRow r;
    r.run_id = old_run;
    r.score = 90;
    db.add_lead(r);
    r.run_id = last;
    r.score = 45;
    db.add_lead(r);
    r.score = 44;
    db.add_lead(r);
    r.score = std::nullopt;
    db.add_lead(r);
    r.score = 80;
    // Scored high enough to qualify, but with no username. It raises the qualified count and not
    // the shown one.
    r.username = std::nullopt;
    db.add_lead(r);

    const auto s = store::stats(db.path());
    // Of the four leads in the latest run three have a score, 45 and 80 qualify, and only the 45
    // also has a username. The older run adds one more with 90, which makes five found and three
    // qualified overall.
    EXPECT_EQ(s.found, 4);
    EXPECT_EQ(s.checked, 3);
    EXPECT_EQ(s.qualified, 2);
    EXPECT_EQ(s.shown, 1);
    EXPECT_EQ(s.all.found, 5);
    EXPECT_EQ(s.all.qualified, 3);
    ASSERT_TRUE(s.lastRun);
    EXPECT_EQ(s.lastRun->id, last);
    EXPECT_EQ(s.lastRun->found, 0);  // the stored counter, not a recount
    EXPECT_EQ(s.lastRun->statusLabel, "Завершен");

    const auto runs = store::list_search_runs(db.path(), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].duration, "1м 5с");
    EXPECT_EQ(runs[0].title, "коуч, 5");
    // The number 5 is read as text and the blank entry stays in the list; only the title leaves it
    // out.
    EXPECT_EQ(runs[0].keywords, (std::vector<std::string>{"коуч", "5", "  "}));
    EXPECT_EQ(runs[0].checked, 3);
}

TEST(DashboardCounts, ExactForEveryStatusWithAndWithoutTheStatusIndex) {
    TempDb db;
    // Statuses on every side of the three the dashboard names, and none.
    const std::map<std::string, int> per_status = {
        {"new", 3},      {"queued", 5}, {"skipped", 4}, {"analysis_error", 2}, {"error", 1}, {"other", 1},
        {"rejected", 1}, {"zzz", 1},    {"", 1}};
    db.exec("BEGIN");
    for (const auto& [status, n] : per_status)
        for (int i = 0; i < n; ++i) {
            LeadRow r;
            r.status = status;
            db.add_lead(r);
        }
    // The test rows take their status from a string, so the null and the numeric status are
    // inserted with plain SQL. With the 19 rows above they make the expected 21.
    db.exec(
        "INSERT INTO leads (telegram_user_id, message_text, status, created_at) VALUES (1, 'x', NULL, "
        "'2025')");
    db.exec(
        "INSERT INTO leads (telegram_user_id, message_text, status, created_at) VALUES (2, 'x', 7, '2025')");
    db.exec("COMMIT");
    // The indexed pass has to come first because the index is dropped for the second. The counts
    // must not depend on which way the query finds its rows.
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "with the status index" : "without it");
        if (!indexed) db.exec("DROP INDEX ix_leads_status_score");
        const auto d = store::dashboard_data(db.path());
        EXPECT_EQ(d.total, 21);
        EXPECT_EQ(d.new_leads, 3);
        EXPECT_EQ(d.queued, 5);
        EXPECT_EQ(d.skipped, 4);
    }
}

}  // namespace
