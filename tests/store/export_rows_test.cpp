// The quick readings of the export against the slow, plain ones they stand
// in for: a context record read without SQLite's JSON functions, and a CSV
// field checked sixteen bytes at a time.
#include "store/export_rows.h"

#include "base/text.h"
#include "store/export.h"
#include "store/lead_views_fixture.h"

#include "base/json.h"
#include "base/process.h"
#include "store/export_zip.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using store::detail::ContextFields;
using store::detail::read_context;

// What the list's own query makes of a record, as SQLite answers it.
struct SqliteContext {
    std::optional<std::int64_t> post_id, comment_id;
    std::string suffix;
};

class Sqlite {
  public:
    Sqlite() {
        sqlite3_open(":memory:", &db_);
        sqlite3_prepare_v2(
            db_,
            "SELECT CASE WHEN json_valid(?1) THEN json_extract(?1, '$.post_id') END, "
            "CASE WHEN json_valid(?1) THEN json_extract(?1, '$.comment_id') END, "
            "COALESCE(CASE WHEN json_valid(?1) AND json_extract(?1, '$.topic') <> '' THEN ' — ' "
            "|| json_extract(?1, '$.topic') END, '')",
            -1, &st_, nullptr);
    }
    ~Sqlite() {
        sqlite3_finalize(st_);
        sqlite3_close(db_);
    }
    SqliteContext read(const std::string& json) {
        sqlite3_reset(st_);
        sqlite3_bind_text(st_, 1, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        SqliteContext out;
        if (sqlite3_step(st_) != SQLITE_ROW) {
            ADD_FAILURE() << sqlite3_errmsg(db_);
            return out;
        }
        if (sqlite3_column_type(st_, 0) != SQLITE_NULL) out.post_id = sqlite3_column_int64(st_, 0);
        if (sqlite3_column_type(st_, 1) != SQLITE_NULL) out.comment_id = sqlite3_column_int64(st_, 1);
        out.suffix = reinterpret_cast<const char*>(sqlite3_column_text(st_, 2));
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

// Whenever the quick reading answers, it answers as SQLite does.
void expect_as_sqlite(Sqlite& sqlite, const std::string& json, bool must_answer = false) {
    SCOPED_TRACE(json);
    ContextFields quick;
    if (!read_context(json, quick)) {
        EXPECT_FALSE(must_answer);
        return;
    }
    const SqliteContext want = sqlite.read(json);
    EXPECT_EQ(quick.post_id, want.post_id);
    EXPECT_EQ(quick.comment_id, want.comment_id);
    EXPECT_EQ(quick.topic ? " — " + std::string(*quick.topic) : std::string(), want.suffix);
}

TEST(ExportContext, QuickReadingAnswersAsSqlite) {
    Sqlite sqlite;
    // The records the collectors write are read quickly.
    const std::vector<std::string> written = {
        R"({"channel": "Канал", "post_text": "пост \"в кавычках\"\nи строка", "post_is_short": true, )"
        R"("post_context_note": "", "post_date": "2025-03-01", "post_comments_count": 12, "post_id": 15, )"
        R"("comment_id": 301})",
        R"({"channel": "Группа", "topic": "Вопросы", "post_text": "", "post_date": "2025-03-01"})",
        R"({"channel": "Канал"})",
        "",
        "  ",
        "{}",
    };
    for (const auto& json : written) expect_as_sqlite(sqlite, json, true);

    const std::vector<std::string> odd = {
        R"({"post_id": 1, "post_id": 2, "comment_id": 3})",
        R"({"topic": "", "post_id": -0, "comment_id": 0})",
        R"({"topic": null, "post_id": null})",
        R"({"topic": 5})",
        R"({"topic": "a\"b"})",
        R"({"post_id": "12"})",
        R"({"post_id": 1.5})",
        R"({"post_id": 1e3})",
        R"({"post_id": 012})",
        R"({"post_id": 123456789012345678})",
        R"({"post_id": 1234567890123456789})",
        R"({"post_id": 99999999999999999999})",
        R"({"post_id": true, "comment_id": false})",
        R"({"a": [1, 2], "post_id": 3})",
        R"({"a": {"post_id": 9}, "post_id": 3})",
        R"({"post\u005fid": 3})",
        R"({"post_id": 3,})",
        R"({"post_id": 3} x)",
        R"({"post_id" 3})",
        R"({"s": "\x"})",
        R"({"s": "\u12"})",
        R"({"s": "\u12ab", "post_id": 4})",
        R"([1, 2])",
        "{\"s\": \"tab\there\", \"post_id\": 4}",
        std::string("{\"s\": \"nul\0here\", \"post_id\": 4}", 28),
        "{\"post_id\": 4}\n",
        "\t{\"post_id\" : 4 , \"comment_id\":5}\r\n",
        "{\"topic\": \"\xD0\xA2\xD0\xB5\xD0\xBC\xD0\xB0\", \"post_id\": 4}",
        "{\"topic\": \"bad \xFF byte\"}",
        "not json",
        "{",
        "}",
        "null",
    };
    for (const auto& json : odd) expect_as_sqlite(sqlite, json);

    // Every prefix of a record, and copies with one byte changed.
    const std::string base =
        R"({"channel": "К", "topic": "Т", "post_text": "a\\b\u00e9", "n": -12, "t": true, "f": false, )"
        R"("z": null, "post_id": 7, "comment_id": 8})";
    for (std::size_t n = 0; n <= base.size(); ++n) expect_as_sqlite(sqlite, base.substr(0, n));
    const std::string bytes = "{}[]\":,\\ 0-1.eEtfnu\x01\x7f\xC3";
    std::mt19937 rng(7);
    for (int k = 0; k < 2000; ++k) {
        std::string copy = base;
        copy[rng() % copy.size()] = bytes[rng() % bytes.size()];
        expect_as_sqlite(sqlite, copy);
    }
}

// A CSV field as the plain rules make it: controls and ill-formed bytes
// repaired, quotes only when needed, a formula neutralised.
std::string plain_csv_field(std::string_view raw) {
    const std::string v = base::strip_controls(raw);
    const bool quote = v.find_first_of(",\"\r\n") != std::string::npos;
    std::string out;
    if (quote) out.push_back('"');
    // (No field here starts with "@": whether one is a username is not this test's matter.)
    if (!v.empty() && std::string_view("=+-\t\r").find(v.front()) != std::string_view::npos)
        out.push_back('\'');
    for (const char c : v) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    if (quote) out.push_back('"');
    return out;
}

TEST(ExportCsv, FieldsReadInBlocksAsByteByByte) {
    // Pieces that fall on every side of a block's edge: two-byte letters and
    // signs, the sequences that are repaired (C1 controls, marks, U+061C),
    // longer ones, ill-formed bytes, and what needs quotes.
    const std::vector<std::string> pieces = {"a",
                                             "Я",
                                             "·",
                                             "\xC2\xA0",
                                             "\xC2\x85",
                                             "\xD8\x9C",
                                             "\xD8\xB3",
                                             "—",
                                             "…",
                                             "\xE2\x80\x8E",
                                             "\xE2\x81\xA6",
                                             "😀",
                                             "\xF4\x90\x80\x80",
                                             "\xED\xA0\x80",
                                             "\xE0\x80\xAF",
                                             "\xC0\xAF",
                                             "\x80",
                                             "\xFF",
                                             "\xD0",
                                             ",",
                                             "\"",
                                             "\n",
                                             "\r",
                                             "\t",
                                             "\x01",
                                             "\x7f",
                                             " ",
                                             "=",
                                             "@ab12",
                                             "x_0041_"};
    std::mt19937 rng(11);
    for (int k = 0; k < 20000; ++k) {
        std::string s;
        const std::size_t n = rng() % 40;
        // Mostly letters, as real texts are, so that blocks take the quick road.
        for (std::size_t i = 0; i < n; ++i)
            s += rng() % 4 ? pieces[rng() % 2] : pieces[rng() % pieces.size()];
        if (base::starts_with(base::strip_controls(s), "@")) s.insert(0, "a");
        SCOPED_TRACE(base::escape_controls(s));
        ASSERT_EQ(store::csv_field(s), plain_csv_field(s));
    }
}

// A page much smaller than the matches keeps only the order's keys and reads
// its rows again by id; they come out as a page of every row has them.
TEST(ExportRows, SmallPageOfManyMatchesReadsItsRowsAgain) {
    zk_test::TempDb db;
    const auto run = db.add_run("2025-03-07 10:00:00");
    const auto chat = db.add_chat("Канал", 10, std::nullopt);
    db.exec("UPDATE chats SET username = 'chan' WHERE id = " + std::to_string(chat));
    for (int i = 0; i < 1500; ++i) {
        zk_test::LeadRow r;
        r.run_id = run;
        r.score = (i * 37) % 101;
        r.message = "сообщение " + std::to_string(i);
        r.chat_id = chat;
        r.context = R"({"post_id": )" + std::to_string(i % 7 + 1) + R"(, "comment_id": )" +
                    std::to_string(i + 1) + "}";
        r.created_at = "2025-03-0" + std::to_string(1 + i % 9) + " 10:00:00.000000";
        r.updated_at = std::nullopt;
        db.add_lead(r);
    }
    store::LeadFilters all;
    all.quality = "all";
    all.contact = "any";
    const store::detail::CellsFormatter join = [](std::string& out, const store::detail::ExportCells& c) {
        for (const auto cell : c.cells) {
            out.append(cell);
            out.push_back('|');
        }
    };
    auto page = [&](std::int64_t limit, std::int64_t& total) {
        std::vector<std::string> rows;
        total = store::detail::stream_leads(db.path(), all, limit, join,
                                            [&](std::string_view row, std::size_t index) {
                                                EXPECT_EQ(index, rows.size());
                                                rows.emplace_back(row);
                                            });
        return rows;
    };
    std::int64_t whole_total = 0, small_total = 0;
    const auto whole = page(5000, whole_total);
    const auto small = page(300, small_total);
    EXPECT_EQ(whole_total, 1500);
    EXPECT_EQ(small_total, 1500);
    ASSERT_EQ(whole.size(), 1500u);
    ASSERT_EQ(small.size(), 300u);
    for (std::size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i], whole[i]) << i;
    EXPECT_NE(whole.front().find("https://t.me/chan/"), std::string::npos);
}

// Texts built from pieces that fall on every side of a block's edge.
std::vector<std::string> block_texts(unsigned seed, int count) {
    const std::vector<std::string> pieces = {"a",
                                             "Я",
                                             "·",
                                             "\xC2\x85",
                                             "—",
                                             "…",
                                             "😀",
                                             "\xED\xA0\x80",
                                             "\xE0\x80\xAF",
                                             "\xF4\x90\x80\x80",
                                             "\xC0\xAF",
                                             "\x80",
                                             "\xFF",
                                             "\xD0",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\t",
                                             "\x01",
                                             "\x7f",
                                             " ",
                                             "&",
                                             "<",
                                             ">",
                                             "_x0041_",
                                             "_",
                                             "\xEF\xBF\xBE",
                                             "\xEF\xBF\xBD"};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        std::string s;
        const std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i)
            s += rng() % 4 ? pieces[rng() % 2] : pieces[rng() % pieces.size()];
        out.push_back(std::move(s));
    }
    return out;
}

class ExportText : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zk_export_text_" + std::to_string(base::current_process_id()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ExportText, JsonTextReadInBlocksIsThePrettyDumps) {
    std::vector<store::LeadItem> items;
    base::Json dump = base::Json::array();
    for (const auto& text : block_texts(5, 3000)) {
        store::LeadItem it;
        it.name = text;
        items.push_back(it);
        dump.push_back(base::Json{{"name", text},
                                  {"username", ""},
                                  {"state", ""},
                                  {"quality", ""},
                                  {"score", nullptr},
                                  {"reason", ""},
                                  {"message", ""},
                                  {"source", ""},
                                  {"found_at", ""},
                                  {"run_id", nullptr},
                                  {"channel", ""},
                                  {"date", ""},
                                  {"link", ""}});
    }
    const auto file = dir_ / "texts.json";
    store::write_leads_json(file, items);
    const std::string got = slurp(file);
    const std::string want = base::dump_json_pretty(dump);
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "first difference at byte " << (diff.first - got.begin()) << ": "
                             << base::escape_controls(std::string(diff.first, got.end()).substr(0, 60));
}

// A cell's text as a spreadsheet reads it back: entities and _xHHHH_ escapes
// undone; a markup character that is no entity is no XML.
std::string read_cell(std::string_view xml) {
    std::string out;
    for (std::size_t i = 0; i < xml.size();) {
        if (xml.substr(i, 5) == "&amp;") {
            out += '&';
            i += 5;
        } else if (xml.substr(i, 4) == "&lt;") {
            out += '<';
            i += 4;
        } else if (xml.substr(i, 4) == "&gt;") {
            out += '>';
            i += 4;
        } else if (i + 7 <= xml.size() && xml[i] == '_' && xml[i + 1] == 'x' && xml[i + 6] == '_') {
            const auto cp = static_cast<char32_t>(std::stoul(std::string(xml.substr(i + 2, 4)), nullptr, 16));
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            i += 7;
        } else if (xml[i] == '&' || xml[i] == '<' || xml[i] == '>') {
            return "(not XML: a bare " + std::string(1, xml[i]) + ")";
        } else {
            out += xml[i++];
        }
    }
    return out;
}

TEST_F(ExportText, XlsxTextReadInBlocksReadsBackAsWritten) {
    const auto texts = block_texts(9, 3000);
    std::vector<store::LeadItem> items;
    for (const auto& text : texts) {
        store::LeadItem it;
        it.name = text;
        items.push_back(it);
    }
    const auto file = dir_ / "texts.xlsx";
    store::write_leads_xlsx(file, items);
    const auto sheet = zk_test::zip_member(file, "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet);
    std::size_t from = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string cell = "<c r=\"A" + std::to_string(i + 2) + "\" t=\"inlineStr\"><is><t";
        const auto at = sheet->find(cell, from);
        ASSERT_NE(at, std::string::npos) << i;
        const auto open = sheet->find('>', at + cell.size());
        const auto close = sheet->find("</t>", open);
        from = close;
        ASSERT_EQ(read_cell(std::string_view(*sheet).substr(open + 1, close - open - 1)),
                  base::valid_utf8(texts[i]))
            << base::escape_controls(texts[i]);
    }
}

// The shortened message and reason as the plain steps make them: white
// space collapsed, then cut before the limit with an ellipsis.
std::string plain_short_text(std::string_view value, std::size_t limit) {
    const std::string s = base::collapse_whitespace(value);
    if (s.empty()) return "—";
    if (base::length(s) <= limit) return s;
    std::string cut = base::cut(s, limit - 1);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "…";
}

TEST(ExportShortText, ReadInBlocksAsThePlainSteps) {
    const std::vector<std::string> pieces = {"a",  "Я",  "Я",   " ",        " ",
                                             "  ", "\n", "\t ", "\xC2\xA0", "\xE2\x80\x83",
                                             "·",  "😀",  ",",   "\x01",     "\xFF"};
    std::mt19937 rng(3);
    for (int k = 0; k < 20000; ++k) {
        std::string s;
        const std::size_t n = rng() % 120;
        for (std::size_t i = 0; i < n; ++i)
            s += rng() % 3 ? pieces[rng() % 3] : pieces[rng() % pieces.size()];
        const std::size_t limit = 2 + rng() % 100;
        SCOPED_TRACE(base::escape_controls(s) + " / " + std::to_string(limit));
        ASSERT_EQ(store::short_text(s, limit), plain_short_text(s, limit));
    }
}

}  // namespace
