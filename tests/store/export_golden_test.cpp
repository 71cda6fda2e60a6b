// The bytes of every export format against files written by an earlier,
// slower version of the writers: a change in how the rows are read or
// formatted may not change a byte. XLSX is compared part by part (the
// archive's own bytes carry the time of writing). Set ZK_UPDATE_GOLDEN=1 to
// rewrite the files after a deliberate change of the output.
#include "store/export.h"

#include "store/export_zip.h"
#include "store/lead_views_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zk_test::LeadRow;
using zk_test::TempDb;

const fs::path GOLDEN = fs::path(ZENTRIK_SOURCE_DIR) / "tests" / "data" / "export_golden";
const char* const XLSX_PARTS[] = {"[Content_Types].xml",        "_rels/.rels",   "xl/workbook.xml",
                                  "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml"};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool updating() {
    const char* v = std::getenv("ZK_UPDATE_GOLDEN");
    return v && std::string(v) == "1";
}

// Small outputs are kept whole; big ones as their length and CRC-32.
void expect_golden(const std::string& name, const std::string& bytes, bool whole) {
    SCOPED_TRACE(name);
    std::string kept = bytes;
    if (!whole) {
        const auto crc =
            crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        kept = std::to_string(bytes.size()) + " " + std::to_string(crc) + "\n";
    }
    const fs::path file = GOLDEN / name;
    if (updating()) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << kept;
        return;
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string want = slurp(file);
    EXPECT_EQ(kept.size(), want.size());
    EXPECT_TRUE(kept == want) << "first difference at byte "
                              << std::distance(
                                     kept.begin(),
                                     std::mismatch(kept.begin(), kept.end(), want.begin(), want.end()).first);
}

// Texts strangers write: separators, quotes, line breaks, formulas, emoji,
// right-to-left text, ill-formed bytes, control characters, what a sheet
// would read as an escape, white space at the ends, very long text.
const std::vector<std::string> TEXTS = {
    "Иван, \"Ваня\"", "две\nстроки\r\nи три", "😀 эмодзи 👍🏽", "שלום עולם", "=1+2",
    "+7 999 000-00-00", "-минус", "@abc12", "@anna_k", "\tтаб в начале", " пробелы по краям ",
    "bad \xFF\xC3 bytes", "bell\x07\x1f", "_x0041_ и _x00", "<b>&amp;</b> > <", "\xEF\xBF\xBE\xEF\xBF\xBF",
    // Direction overrides and isolates, C1 controls, the Arabic letter mark.
    "\xE2\x80\xAEобратно\xE2\x80\xAC и \xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F",
    "\xC2\x85строка\xC2\x9F\xD8\x9C \xC2\xA0неразрывный \x7f", "\xEF\xBF\xBD замена и \xE2\x80\x94 тире",
    "обычный текст", "", std::string(400, 'a') + " длинный " + std::string(300, 'b')};

void fill(TempDb& db, int leads) {
    const auto run = db.add_run("2025-03-07 10:00:00");
    const auto other = db.add_run("2025-03-08 10:00:00");
    const char* statuses[] = {"queued", "skipped", "new", "analysis_error", "queued"};
    for (int i = 0; i < leads; ++i) {
        const auto& a = TEXTS[static_cast<std::size_t>(i) % TEXTS.size()];
        const auto& b = TEXTS[static_cast<std::size_t>(i * 7 + 3) % TEXTS.size()];
        LeadRow r;
        r.run_id = i % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 2 ? run : other);
        r.full_name = i % 11 == 0 ? std::nullopt : std::optional<std::string>(a);
        r.username = i % 13 == 0 ? std::nullopt : std::optional<std::string>("user_" + std::to_string(i));
        r.score = i % 6 == 0 ? std::nullopt : std::optional<std::int64_t>((i * 37) % 101);
        r.status = statuses[i % 5];
        r.message = b + " " + a;
        r.source = i % 4 == 0 ? "channel_admin" : "channel_comment";
        r.pain_points = i % 3 == 0 ? std::optional<std::string>(R"(["тревога", "сон"])") : std::nullopt;
        r.ai_reasoning = i % 2 ? std::optional<std::string>(a + " — " + b) : std::nullopt;
        r.niche = "психолог";
        r.created_at = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + " 0" +
                       std::to_string(i % 10) + ":05:09.123456";
        r.updated_at = r.created_at;
        db.add_lead(r);
    }
}

// Where leads were found: channels with and without a title or username,
// forum topics, the context records a collector writes (and damaged ones),
// links of every source, and a specialist's own scores and decisions.
const std::vector<std::string> CONTEXTS = {
    R"({"channel": "К", "post_text": "пост", "post_id": 15, "comment_id": 301})",
    R"({"post_id": 7, "comment_id": 9, "topic": "Вопросы"})",
    R"({"topic": "Тема \"в кавычках\" \u00e9", "comment_id": 44})",
    R"({"topic": "", "post_id": 3, "comment_id": 4})",
    R"({"topic": 5, "post_id": "12", "comment_id": 13})",
    R"({"topic": null, "post_id": 1.5, "comment_id": 2e0})",
    R"({"topic": true, "post_id": -3, "comment_id": 0})",
    R"({"post_id": 99999999999999999999, "comment_id": 5})",
    R"({"post_id": 8, "post_id": 9, "comment_id": 10, "comment_id": 11})",
    R"({"nested": {"post_id": 1}, "list": [1, {"a": "b"}], "post_id": 21, "comment_id": 22})",
    "{\"topic\": \"две\nстроки\", \"post_id\": 5, \"comment_id\": 6}",
    R"({"post_id": 01, "comment_id": 2})",
    R"({"post_id": 4, "comment_id": 5,})",
    R"( {"post_id" : 31 , "comment_id":32 } )",
    R"([{"post_id": 1}])",
    "not json",
    "",
    R"({"topic": "x\ud83d\ude00", "post_id": 6, "comment_id": 7})",
    R"({"post_text": "текст \\ с \/ и \t", "post_id": 40, "comment_id": 41, "post_is_short": false})",
};

void fill_found(TempDb& db, int leads) {
    const auto run = db.add_run("2025-03-07 10:00:00");
    std::vector<std::int64_t> chats;
    const std::optional<std::string> titles[] = {"Психология", std::nullopt, "Канал, \"с кавычками\"", "",
                                                 "=формула"};
    const std::optional<std::string> names[] = {"psy_channel", "no-word", std::nullopt, "x_1", ""};
    for (std::size_t i = 0; i < std::size(titles); ++i) {
        const auto id = db.add_chat(titles[i], 100, std::nullopt);
        if (names[i])
            db.exec("UPDATE chats SET username = '" + *names[i] + "' WHERE id = " + std::to_string(id));
        else
            db.exec("UPDATE chats SET username = NULL WHERE id = " + std::to_string(id));
        chats.push_back(id);
    }
    const char* sources[] = {"channel_comment", "channel_admin", "group_message", "other"};
    for (int i = 0; i < leads; ++i) {
        LeadRow r;
        r.run_id = run;
        r.username = i % 7 == 0 ? std::nullopt : std::optional<std::string>("user_" + std::to_string(i));
        r.score = i % 5 == 0 ? std::nullopt : std::optional<std::int64_t>((i * 53) % 101);
        r.status = i % 5 == 0 ? "new" : "queued";
        r.message = TEXTS[static_cast<std::size_t>(i) % TEXTS.size()];
        r.source = sources[i % 4];
        r.pain_points = i % 3 == 0 ? std::optional<std::string>(R"(["сон"])") : std::nullopt;
        r.chat_id = i % 6 == 5
                        ? std::nullopt
                        : std::optional<std::int64_t>(chats[static_cast<std::size_t>(i) % chats.size()]);
        if (i % 6 == 4) r.chat_id = 987654;  // a channel that is gone
        r.context = i % 10 == 9
                        ? std::nullopt
                        : std::optional<std::string>(CONTEXTS[static_cast<std::size_t>(i) % CONTEXTS.size()]);
        r.created_at = "2024-05-1" + std::to_string(i % 10) + " 1" + std::to_string(i % 10) + ":05:09.123456";
        r.updated_at = i % 4 == 0 ? std::optional<std::string>("") : std::optional<std::string>(r.created_at);
        db.add_lead(r);
    }
    // A specialist's scores and reasons over the AI's, and people not to contact.
    db.exec(
        "UPDATE persons SET manual_score = (telegram_user_id * 7) % 101, manual_reason = CASE WHEN "
        "telegram_user_id % 2 = 0 THEN 'Знаю лично' END WHERE telegram_user_id % 9 = 1");
    db.exec("UPDATE persons SET status = 'do_not_contact' WHERE telegram_user_id % 11 = 3");
    db.exec("UPDATE persons SET status = 'contacted' WHERE telegram_user_id % 11 = 4");
}

// The rows of the export in every format; `whole` keeps the outputs whole.
void check_exports(const std::string& prefix, int leads, bool whole, void (*fill_db)(TempDb&, int) = fill) {
    TempDb db;
    fill_db(db, leads);
    store::LeadFilters filters;
    filters.contact = "any";
    filters.quality = "all";
    filters.scope = "all";
    const fs::path out = db.dir() / "out";
    for (const char* format : {"csv", "json"}) {
        const auto res = store::export_leads(db.path(), out, filters, format, out / (prefix + "." + format));
        expect_golden(prefix + "." + format, slurp(res.path), whole);
    }
    const auto res = store::export_leads(db.path(), out, filters, "xlsx", out / (prefix + ".xlsx"));
    for (const char* part : XLSX_PARTS) {
        const auto bytes = zk_test::zip_member(res.path, part);
        ASSERT_TRUE(bytes) << part;
        std::string name = part;
        for (char& c : name)
            if (c == '/') c = '_';
        expect_golden(prefix + ".xlsx/" + name, *bytes, whole);
    }
}

TEST(ExportGolden, EveryFormatByteForByteAsBefore) {
    check_exports("small", 60, true);
}

// Enough rows that the rows are formatted in several parts at once.
TEST(ExportGolden, BigExportByteForByteAsBefore) {
    check_exports("big", 20000, false);
}

// Channels, topics, links and a specialist's decisions, read from where the
// lead was found; with and without the people not to contact.
TEST(ExportGolden, WhereFoundByteForByteAsBefore) {
    check_exports("found", 240, true, fill_found);
}

}  // namespace
