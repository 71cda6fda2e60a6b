#include "cli/dashboard.h"

#include "cli/console_table.h"
#include "store/lead_views_fixture.h"
#include "store/lead_views_indexes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using zk_test::LeadRow;
using zk_test::TempDb;

// Splits at line feeds and drops them; a line feed at the very end adds no empty entry.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Every line of each bordered block has the same width, or the borders break.
void expect_aligned_blocks(const std::string& screen) {
    // Set anew at each top border, so tables of different widths can share a screen. It is
    // measured in columns, not bytes, since the border characters and Cyrillic letters take
    // several bytes each.
    std::size_t width = 0;
    for (const auto& l : lines_of(screen)) {
        if (l.rfind("╭", 0) == 0) width = cli::display_width(l);
        if (l.rfind("╭", 0) == 0 || l.rfind("│", 0) == 0 || l.rfind("├", 0) == 0 || l.rfind("╰", 0) == 0) {
            EXPECT_EQ(cli::display_width(l), width) << l;
        }
    }
}

// Gives n letters that take two bytes each, so a cut that counted bytes would land in the wrong
// place and fail.
std::string pain_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "б";
    return s;
}

TEST(DashboardCells, PainPointAndTitleCuts) {
    struct Case {
        std::optional<std::string> in;
        std::string out;
    };
    // 32 letters stay whole, while 33 become 30 plus three dots. Of several pain points only the
    // first is shown, and an empty array, broken JSON, a JSON object or no value all give the
    // dash.
    const Case pains[] = {
        {"[\"" + pain_of(32) + "\"]", pain_of(32)},
        {"[\"" + pain_of(33) + "\"]", pain_of(30) + "..."},
        {R"(["первая", "вторая"])", "первая"},
        {"[]", "—"},
        {"не json", "—"},
        {R"({"a": 1})", "—"},
        {std::nullopt, "—"},
    };
    for (const auto& c : pains) {
        SCOPED_TRACE(c.in.value_or("<none>"));
        EXPECT_EQ(cli::pain_point_cell(c.in), c.out);
    }
    // The title limit is 38: 39 letters are cut to 35 plus three dots, which is 38 columns again.
    EXPECT_EQ(cli::chat_title_cell(pain_of(38)), pain_of(38));
    EXPECT_EQ(cli::chat_title_cell(pain_of(39)), pain_of(35) + "...");
    EXPECT_EQ(cli::chat_title_cell(std::nullopt), "Без названия");
    EXPECT_EQ(cli::chat_title_cell(""), "Без названия");
}

TEST(Dashboard, EmptyDatabaseShowsZerosAndPlaceholders) {
    TempDb db;
    const std::string screen = cli::render_dashboard(store::dashboard_data(db.path()), false);
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);
    // rfind from position 0 can match only at the very start, so this checks the prefix without
    // searching the whole screen.
    EXPECT_EQ(screen.rfind("\n=== Korvana Dashboard ===\n\n", 0), 0u);
    for (const char* label : {"Всего найдено:", "Новых (не проанализированы):", "Проанализировано:",
                              "Лиды по новой шкале:", "Пропущено:"}) {
        const auto at = screen.find(label);
        ASSERT_NE(at, std::string::npos) << label;
        const std::string line = screen.substr(at, screen.find('\n', at) - at);
        // The blanks on both sides keep a number such as 10 from passing as zero.
        EXPECT_NE(line.find(" 0 "), std::string::npos) << line;
    }
    const auto ls = lines_of(screen);
    // Returns the first line holding the text, or an empty string, so a missing row shows up as a
    // failed comparison.
    auto row_with = [&](const std::string& text) {
        for (const auto& l : ls)
            if (l.find(text) != std::string::npos) return l;
        return std::string();
    };
    EXPECT_EQ(
        row_with("Нет лидов"),
        "│ —    │ Нет лидов            │ —      │ —              │ —                                 │ —     "
        "       │");
    EXPECT_EQ(row_with("Нет чатов"),
              "│ Нет чатов                                │ —            │ —                  │ —        │");
    EXPECT_NE(screen.find("Топ 10 лидов:"), std::string::npos);
    EXPECT_NE(screen.find("Активные чаты:"), std::string::npos);
    EXPECT_NE(screen.find("╭"), std::string::npos);
    expect_aligned_blocks(screen);
}

TEST(Dashboard, CountsTopLeadsAndChats) {
    TempDb db;
    auto lead = [&](std::string status, std::optional<std::int64_t> score, std::optional<std::string> user) {
        LeadRow r;
        r.status = std::move(status);
        r.score = score;
        r.username = std::move(user);
        r.niche = "психолог";
        r.pain_points = R"(["не сплю"])";
        r.created_at = "2025-03-07 14:05:09.123456";
        return db.add_lead(r);
    };
    lead("new", std::nullopt, "n1");
    lead("new", std::nullopt, "n2");
    lead("skipped", 30, "s1");
    lead("analysis_error", 99, "err");
    for (int i = 0; i < 11; ++i) lead("queued", 50 + i, "q" + std::to_string(i));
    lead("queued", 60, "tie_later");  // the same score as q10
    lead("queued", std::nullopt, "unscored");

    const auto data = store::dashboard_data(db.path());
    // 2 new, 1 skipped, 1 failed and 13 queued make 17. The queued ones are q0 to q10, tie_later
    // and the one without a score.
    EXPECT_EQ(data.total, 17);
    EXPECT_EQ(data.new_leads, 2);
    EXPECT_EQ(data.queued, 13);
    EXPECT_EQ(data.skipped, 1);
    // The scores run 60 (q10), 60 (tie_later), 59 (q9) and so on down to 52 (q2) in tenth place.
    // The failed lead has 99, the highest score of all, yet is left out because of its status.
    ASSERT_EQ(data.top.size(), 10u);
    EXPECT_EQ(data.top[0].username, "q10");
    EXPECT_EQ(data.top[1].username, "tie_later");  // equal score: lower id first
    EXPECT_EQ(data.top[9].username, "q2");

    // Channel 0 has no members, which is drawn as a dash, and only channel 1 has a parse time; the
    // others show the word for never.
    for (int i = 0; i < 22; ++i)
        db.add_chat("Канал " + std::to_string(i), i == 0 ? 0 : 1000 + i,
                    i == 1 ? std::optional<std::string>("2025-03-07 14:05:09.123456") : std::nullopt);
    db.add_chat("Неактивный", 5, std::nullopt, false);

    const std::string screen = cli::render_dashboard(store::dashboard_data(db.path()), false);
    const auto at = [&](const char* label) {
        // If the label is missing, p is npos and substr throws, which fails the test.
        const auto p = screen.find(label);
        return screen.substr(p, screen.find('\n', p) - p);
    };
    EXPECT_NE(at("Всего найдено:").find(" 17 "), std::string::npos);
    // 13 queued and 1 skipped make 14; new leads and the failed one do not count as analysed.
    EXPECT_NE(at("Проанализировано:").find(" 14 "), std::string::npos);
    EXPECT_NE(at("Лиды по новой шкале:").find(" 13 "), std::string::npos);
    EXPECT_NE(screen.find("│ 1    │ @q10                 │ 60     │ психолог       │ не сплю"),
              std::string::npos);
    EXPECT_NE(screen.find("07.03.2025"), std::string::npos);
    EXPECT_NE(screen.find("│ Канал 0                                  │ —            │ Никогда"),
              std::string::npos);
    EXPECT_NE(screen.find("│ 1001         │ 07.03.2025 14:05   │ auto     │"), std::string::npos);
    // Channels 0 to 19 fill the table's twenty rows. Later ones have more members but do not
    // displace them, so the list is not ordered by size.
    EXPECT_NE(screen.find("Канал 19 "), std::string::npos);
    EXPECT_EQ(screen.find("Канал 20"), std::string::npos);
    EXPECT_EQ(screen.find("Неактивный"), std::string::npos);
    EXPECT_EQ(screen.find("@err"), std::string::npos);
    expect_aligned_blocks(screen);
}

// Issue #12: the cut pain point was wider than its column and wrapped the row.
TEST(Dashboard, CutPainPointKeepsItsRowOnOneLine) {
    TempDb db;
    LeadRow r;
    r.status = "queued";
    r.score = 80;
    r.username = "long_pain";
    r.pain_points = "[\"" + pain_of(40) + "\"]";
    db.add_lead(r);
    const std::string screen = cli::render_dashboard(store::dashboard_data(db.path()), false);
    const auto lines = lines_of(screen);
    const auto row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("@long_pain") != std::string::npos;
    });
    ASSERT_NE(row, lines.end());
    EXPECT_NE(row->find(pain_of(30) + "..."), std::string::npos) << *row;
    // The next line is the table's bottom border, not the rest of the cell.
    ASSERT_NE(row + 1, lines.end());
    EXPECT_EQ((row + 1)->rfind("╰", 0), 0u) << *(row + 1);
    expect_aligned_blocks(screen);
}

TEST(Dashboard, MissingScoreRanksAsZeroWithTiesToTheLowerId) {
    TempDb db;
    // Both passes must give the same order. An index can change the order in which SQLite visits
    // rows, so ties left to chance could come out differently in the second pass.
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the status index" : "without it");
        if (indexed) {
            ASSERT_TRUE(store::ensure_lead_view_indexes(db.path()));
        }
        // Removes the leads of the previous pass, which would otherwise appear in the ranking
        // twice.
        db.exec("DELETE FROM leads");
        auto lead = [&](std::optional<std::int64_t> score, std::string user) {
            LeadRow r;
            r.status = "queued";
            r.score = score;
            r.username = std::move(user);
            db.add_lead(r);
        };
        lead(std::nullopt, "missing_first");
        lead(0, "zero_second");
        lead(5, "five");
        lead(std::nullopt, "missing_last");
        const auto top = store::dashboard_data(db.path()).top;
        std::vector<std::string> order;
        for (const auto& l : top) order.push_back(l.username.value_or(""));
        // A missing score ranks level with the real 0, so those three follow their insertion order
        // behind "five".
        EXPECT_EQ(order, (std::vector<std::string>{"five", "missing_first", "zero_second", "missing_last"}));
        const std::string screen = cli::render_dashboard(store::dashboard_data(db.path()), false);
        // It ranks as zero but is drawn as a dash, so an unscored lead can still be told from one
        // scored 0.
        EXPECT_NE(screen.find("│ 2    │ @missing_first       │ —      │"), std::string::npos) << screen;
    }
}

TEST(Dashboard, StrangersTextCannotBreakTheScreen) {
    TempDb db;
    LeadRow r;
    r.status = "queued";
    r.score = 90;
    r.username = "a_very_long_username_of_32_chars";
    r.pain_points = "[\"\\u001b[31mкрасный\\r\\nпеременос 😀😀😀 und so weiter und so fort\"]";
    db.add_lead(r);
    db.add_chat("Канал с эмодзи 🌿🌿🌿 и очень длинным названием", 10, std::nullopt);
    db.add_chat(
        "\xe2\x80\xae"
        "лаНак",
        10, std::nullopt);  // issue #24: a reversal override
    const std::string plain = cli::render_dashboard(store::dashboard_data(db.path()), false);
    EXPECT_EQ(plain.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    expect_aligned_blocks(plain);

    const std::string coloured = cli::render_dashboard(store::dashboard_data(db.path()), true);
    EXPECT_NE(coloured.find("\x1b[1m\x1b[36m=== Korvana Dashboard ===\x1b[0m"), std::string::npos);
    EXPECT_EQ(coloured.find("\x1b[31mкрасный"), std::string::npos);
}

// The whole screen, coloured and plain, against what an earlier version
// printed for the same leads: reading the data differently may not change a
// byte. ZK_UPDATE_GOLDEN=1 rewrites the files after a deliberate change.
TEST(Dashboard, ScreenByteForByteAsBefore) {
    TempDb db;
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the status index" : "without it");
        if (indexed) {
            ASSERT_TRUE(store::ensure_lead_view_indexes(db.path()));
        }
        db.exec("DELETE FROM leads; DELETE FROM chats");
        const char* statuses[] = {"queued", "skipped", "new", "queued", "analysis_error", "queued"};
        for (int i = 0; i < 40; ++i) {
            LeadRow r;
            r.status = statuses[i % 6];
            // Ties at the top, missing, zero and negative scores, odd names.
            r.score =
                i % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 5 == 0 ? 100 : (i * 13) % 90 - 5);
            r.username = i % 8 == 0 ? std::nullopt
                                    : std::optional<std::string>(i % 9 == 0 ? "" : "u" + std::to_string(i));
            r.niche = i % 4 == 0 ? std::nullopt : std::optional<std::string>("психолог");
            r.pain_points =
                i % 5 == 1 ? std::optional<std::string>("не json")
                : i % 5 != 2
                    ? std::optional<std::string>("[\"" + pain_of(static_cast<std::size_t>(i)) + "\"]")
                    : std::nullopt;
            r.created_at =
                "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + " 14:05:09.123456";
            db.add_lead(r);
        }
        for (int i = 0; i < 25; ++i)
            db.add_chat(i % 5 == 0
                            ? std::nullopt
                            : std::optional<std::string>("Канал " + pain_of(static_cast<std::size_t>(i * 2))),
                        i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i * 100),
                        i % 2 ? std::optional<std::string>("2025-03-07 14:05:09.123456") : std::nullopt,
                        i % 6 != 1, i % 4 == 0 ? std::nullopt : std::optional<std::string>("manual"));
        for (const bool colour : {false, true}) {
            const std::string screen = cli::render_dashboard(store::dashboard_data(db.path()), colour);
            const auto file = std::filesystem::path(ZENTRIK_SOURCE_DIR) / "tests" / "data" /
                              (colour ? "dashboard_colour.txt" : "dashboard_plain.txt");
            const char* update = std::getenv("ZK_UPDATE_GOLDEN");
            if (update && std::string(update) == "1" && !indexed) {
                std::ofstream(file, std::ios::binary) << screen;
                continue;
            }
            std::ifstream in(file, std::ios::binary);
            ASSERT_TRUE(in) << file;
            const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(screen, want);
        }
    }
}

TEST(ConsoleTable, WrapsAtBlanksAndSplitsLongWords) {
    // The first two words with their blank fill exactly 8 columns; the blank at the break is
    // dropped.
    EXPECT_EQ(cli::wrap("один два три", 8), (std::vector<std::string>{"один два", "три"}));
    EXPECT_EQ(cli::wrap("абвгдежзий", 4), (std::vector<std::string>{"абвг", "дежз", "ий"}));
    // Each emoji takes two columns, so only two fit into four.
    EXPECT_EQ(cli::wrap("😀😀😀", 4), (std::vector<std::string>{"😀😀", "😀"}));
    // Empty text still gives one line, so an empty cell keeps its row.
    EXPECT_EQ(cli::wrap("", 4), (std::vector<std::string>{""}));
    // 1 for the letter, 2 for the emoji, 1 for the a and 0 for the combining accent make 4.
    EXPECT_EQ(cli::display_width("Ж😀a\u0301"), 4u);
}

}  // namespace
