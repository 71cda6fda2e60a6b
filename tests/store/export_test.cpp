#include "store/export.h"

#include "base/json.h"
#include "base/time.h"
#include "store/export_zip.h"
#include "store/lead_views_fixture.h"
#include "store/source_outcomes.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using store::LeadFilters;
using zk_test::LeadRow;
using zk_test::TempDb;

// Binary mode keeps the BOM and CRLF bytes as they are on disk. A file that cannot be opened reads
// as an empty string, so a missing export shows up in the caller's checks.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// RFC 4180 as spreadsheets read it; rows end with CRLF outside quotes.
std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
    // Starts with one open row so that rows.back() is valid before the first field is finished.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one character and both are consumed: "say
            // ""hi""" gives say "hi". This test must come before the one for a closing quote, or
            // the first of the pair would end the field.
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // collects into it.
            field.clear();
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            // A lone CR or LF outside quotes falls through to the last branch as plain text. An
            // export that ended its rows with LF alone would thus come back with too few rows and
            // fail the size check.
            rows.back().push_back(std::move(field));
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field.push_back(c);
        }
    }
    // The last CRLF has already opened another row, which is dropped here: "a,b\r\n" yields one
    // row, not two. Empty input yields no rows at all.
    if (rows.back().empty() && field.empty()) rows.pop_back();
    return rows;
}

// "Найден" is the day as a date in a file (it outlives the day it was written).
std::string found_day(const store::LeadItem& it) {
    return it.foundTime.substr(0, 10);
}

std::vector<std::string> fields_of(const store::LeadItem& it) {
    return {it.name,        it.username,   it.stateLabel, it.qualityLabel, it.reason, it.message,
            it.sourceLabel, found_day(it), it.channel,    it.foundTime,    it.link};
}

const std::vector<std::string> HEADER = {"Контакт", "Username",  "Состояние", "Качество",
                                         "Причина", "Сообщение", "Источник",  "Найден",
                                         "Канал",   "Дата",      "Ссылка"};

TEST(CsvField, QuotesOnlyWhereNeededAndNeutralisesFormulas) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Анна", "Анна"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        // Issue #24: control characters never reach a cell; tab and line feed are text.
        {"cr\rhere", "crhere"},
        {"\x1b[2J\x1b]0;title\x07name", "[2J]0;titlename"},
        {std::string("nul\0byte", 8), "nulbyte"},
        {"\xe2\x80\xae"
         "txt.exe",
         "txt.exe"},
        {"c1\xc2\x9bx", "c1x"},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+7 999", "'+7 999"},
        {"-1", "'-1"},
        // A username is never a formula (issue #12), unless it reads as a cell address.
        {"@anna_k2", "@anna_k2"},
        {"@abc12", "'@abc12"},
        {"@bad name", "'@bad name"},
        {"@x+1", "'@x+1"},
        {"@", "'@"},
        {"\tTAB", "'\tTAB"},
        {"\rstart", "start"},
        {"—", "—"},
        {"a=b", "a=b"},
        {"", ""},
        {"😀 שלום", "😀 שלום"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(store::csv_field(c.in), c.out);
    }
    // Ill-formed UTF-8 from outside is replaced, as in JSON.
    EXPECT_EQ(store::csv_field("ok\xff\xc3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Case is ignored, and an empty or unknown format falls back to CSV instead of failing.
TEST(ExportFormat, NormalisesFormatAndDefaultName) {
    EXPECT_EQ(store::export_format("XLSX"), "xlsx");
    EXPECT_EQ(store::export_format("Json"), "json");
    EXPECT_EQ(store::export_format(""), "csv");
    EXPECT_EQ(store::export_format("pdf"), "csv");
    // The name depends on the current time, so it is matched by shape: eight digits, an
    // underscore, six digits, then the format as extension.
    const auto p = store::default_export_path("/tmp/ex", "json", std::chrono::system_clock::now());
    EXPECT_EQ(p.parent_path(), fs::path("/tmp/ex"));
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(korvana_export_\d{8}_\d{6}\.json)")))
        << p.filename();
}

class Export : public ::testing::Test {
  protected:
    void SetUp() override {
        run = db.add_run("2025-03-07 10:00:00");
        const auto channel = db.add_chat("Психология «тревоги»", 1200, std::nullopt);
        db.exec("UPDATE chats SET username = 'anxiety_ch' WHERE id = " + std::to_string(channel));
        const std::vector<std::string> names = {"Иван, \"Ваня\"", "две\nстроки", "😀 эмодзи",
                                                "שלום עולם",      "=1+2",        "обычный"};
        std::int64_t score = 90;
        for (const auto& n : names) {
            LeadRow r;
            r.run_id = run;
            r.full_name = n;
            r.score = score--;
            r.message = "Сообщение, с \"кавычками\"\nи переносом 👍";
            r.pain_points = R"(["-минус в начале"])";
            r.chat_id = channel;
            r.context =
                R"({"channel": "Психология", "post_id": 12, "comment_id": )" + std::to_string(*r.score) + "}";
            db.add_lead(r);
        }
        LeadRow nameless;
        nameless.run_id = run;
        nameless.score = 50;
        nameless.username = std::nullopt;
        db.add_lead(nameless);
        all_contacts.contact = "any";
        expected = store::list_leads(db.path(), all_contacts, store::EXPORT_LIMIT).items;
        out = db.dir() / "out";
    }

    TempDb db;
    std::int64_t run = 0;
    LeadFilters all_contacts;
    std::vector<store::LeadItem> expected;
    fs::path out;
};

TEST_F(Export, CsvRoundTripsTextsWithBomAndCrlf) {
    const auto res = store::export_leads(db.path(), out, all_contacts, "csv", out / "leads.csv");
    EXPECT_EQ(res.count, 7);
    EXPECT_EQ(res.format, "csv");
    const std::string bytes = slurp(res.path);
    // Stops the test here if the file is empty or short, because the offsets used below would be
    // out of range.
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    // The BOM is cut off first, otherwise it would become part of the first heading and the
    // comparison with HEADER would fail.
    const auto rows = parse_csv(std::string_view(bytes).substr(3));
    ASSERT_EQ(rows.size(), expected.size() + 1);
    EXPECT_EQ(rows[0], HEADER);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The parser removes quoting but not the apostrophe, so the expected value is given one by
        // the same rule: "=1+2" becomes "'=1+2".
        auto want = fields_of(expected[i]);
        for (std::size_t k = 0; k < want.size(); ++k) {
            auto& f = want[k];
            // Simpler than the rule in csv_field, which does prefix names such as "@abc12". It
            // holds for the username used in this fixture; one that reads as a cell address would
            // need the apostrophe here as well.
            const bool username = k == 1 && f.size() > 1 && f[0] == '@';  // written as it is
            if (!f.empty() && !username && std::string("=+-@\t\r").find(f[0]) != std::string::npos)
                f = "'" + f;
        }
        EXPECT_EQ(rows[i + 1], want) << i;
    }
    // A missing username is exported as a dash, not as an empty field.
    EXPECT_EQ(rows.back()[1], "—");
    EXPECT_NE(bytes.find("'=1+2"), std::string::npos);
    EXPECT_NE(bytes.find("'-минус в начале"), std::string::npos);
}

TEST_F(Export, JsonRecordsInOrderWithoutBomOrFinalNewline) {
    const auto res = store::export_leads(db.path(), out, all_contacts, "JSON", out / "leads.json");
    EXPECT_EQ(res.format, "json");
    const std::string bytes = slurp(res.path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.front(), '[');
    EXPECT_EQ(bytes.back(), ']');
    EXPECT_NE(bytes.find("\n  {\n    \"name\": "), std::string::npos);
    EXPECT_NE(bytes.find("😀 эмодзи"), std::string::npos);  // not \u-escaped
    const auto j = base::parse_json(bytes);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        std::vector<std::string> keys;
        for (const auto& [k, v] : j[i].items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "username", "state", "quality", "score", "reason",
                                                  "message", "source", "found_at", "run_id", "channel",
                                                  "date", "link"}));
        EXPECT_EQ(j[i]["name"], e.name);
        EXPECT_EQ(j[i]["state"], e.stateLabel);
        EXPECT_EQ(j[i]["quality"], e.qualityLabel);
        EXPECT_EQ(j[i]["score"], *e.score);
        EXPECT_EQ(j[i]["message"], e.message);
        EXPECT_EQ(j[i]["source"], e.sourceLabel);
        EXPECT_EQ(j[i]["run_id"], run);
        EXPECT_EQ(j[i]["found_at"], "07.03.2025");
        EXPECT_EQ(j[i]["channel"], e.channel);
        EXPECT_EQ(j[i]["date"], "07.03.2025 14:05");
        EXPECT_EQ(j[i]["link"], e.link);
    }
    EXPECT_EQ(j[0]["channel"], "Психология «тревоги»");
    EXPECT_EQ(j[0]["link"], "https://t.me/anxiety_ch/12?comment=90");
    EXPECT_EQ(j.back()["link"], "");  // no context record: no comment to link to
}

TEST_F(Export, JsonBytesAreThoseOfThePrettyDump) {
    // Names go out as stored, so they carry what the writer must escape or
    // repair: control characters, quotes, backslashes, ill-formed bytes.
    for (const std::string name : {"tab\there", "quote \" and \\ slash", "bell\x07\x7f", "bad \xFF\xC3 bytes",
                                   "\xF0\x9F\x98", "ok 😀 שלום"}) {
        LeadRow r;
        r.run_id = run;
        r.full_name = name;
        r.score = 30;
        db.add_lead(r);
    }
    const auto items = store::list_leads(db.path(), all_contacts, store::EXPORT_LIMIT).items;
    base::Json dump = base::Json::array();
    for (const auto& it : items)
        dump.push_back(base::Json{{"name", it.name},
                                  {"username", it.username},
                                  {"state", it.stateLabel},
                                  {"quality", it.qualityLabel},
                                  {"score", it.score ? base::Json(*it.score) : base::Json(nullptr)},
                                  {"reason", it.reason},
                                  {"message", it.message},
                                  {"source", it.sourceLabel},
                                  {"found_at", found_day(it)},
                                  {"run_id", it.runId ? base::Json(*it.runId) : base::Json(nullptr)},
                                  {"channel", it.channel},
                                  {"date", it.foundTime},
                                  {"link", it.link}});
    const auto res = store::export_leads(db.path(), out, all_contacts, "json", out / "leads.json");
    EXPECT_EQ(slurp(res.path), base::dump_json_pretty(dump));
}

TEST_F(Export, XlsxSheetPropertiesAndStringCells) {
    const auto res = store::export_leads(db.path(), out, all_contacts, "XLSX", out / "leads.xlsx");
    EXPECT_EQ(res.format, "xlsx");
    const auto workbook = zk_test::zip_member(res.path, "xl/workbook.xml");
    const auto sheet = zk_test::zip_member(res.path, "xl/worksheets/sheet1.xml");
    const auto styles = zk_test::zip_member(res.path, "xl/styles.xml");
    ASSERT_TRUE(workbook && sheet && styles);
    EXPECT_NE(workbook->find("<sheet name=\"Лиды\""), std::string::npos);
    EXPECT_NE(sheet->find("topLeftCell=\"A2\""), std::string::npos);
    EXPECT_NE(sheet->find("state=\"frozen\""), std::string::npos);

    const std::regex col(R"re(<col min="(\d+)" max="\d+" width="(\d+)\.?\d*")re");
    std::vector<int> widths;
    for (std::sregex_iterator it(sheet->begin(), sheet->end(), col), end; it != end; ++it)
        widths.push_back(std::stoi((*it)[2]));
    EXPECT_EQ(widths, (std::vector<int>{24, 22, 22, 18, 34, 52, 22, 16, 28, 17, 44}));

    EXPECT_NE(styles->find("rgb=\"FF20201F\""), std::string::npos);
    EXPECT_NE(styles->find("patternType=\"solid\""), std::string::npos);
    EXPECT_NE(styles->find("<b/>"), std::string::npos);
    EXPECT_NE(styles->find("<color rgb=\"FFFFFFFF\"/>"), std::string::npos);

    // Every cell is text; nothing is a formula, not even "=1+2".
    EXPECT_EQ(sheet->find("<f>"), std::string::npos);
    EXPECT_NE(sheet->find("=1+2"), std::string::npos);
    const std::regex cell(R"re(<c r="[A-Z]+\d+"([^>]*)>)re");
    std::size_t cells = 0;
    for (std::sregex_iterator it(sheet->begin(), sheet->end(), cell), end; it != end; ++it) {
        ++cells;
        EXPECT_NE((*it)[1].str().find(" t=\"inlineStr\""), std::string::npos) << (*it)[0];
    }
    EXPECT_EQ(cells, 11 * (expected.size() + 1));
    for (const auto& text : {std::string("😀 эмодзи"), std::string("שלום עולם"), std::string("две\nстроки"),
                             std::string("Иван, \"Ваня\"")})
        EXPECT_NE(sheet->find(text), std::string::npos) << text;
}

TEST_F(Export, XlsxCellTextIsEscapedAsSpreadsheetsReadIt) {
    // Markup characters as entities; control characters, which XML cannot
    // hold, and the two non-characters as _xHHHH_; an underscore that would
    // read as such an escape escaped itself; edge blanks kept.
    struct Case {
        std::string text;
        std::string cell;
    };
    // In the fourth case the first underscore becomes _x005F_, followed by the untouched x0041_,
    // so a reader gets the original text back. "_x12_" has two hex digits instead of four, is no
    // escape, and stays. In the third case CR is escaped while LF and tab pass through.
    const std::vector<Case> cases{
        {"a & b < c > d", "<t>a &amp; b &lt; c &gt; d</t>"},
        {"ctrl\x01x\x1Fy", "<t>ctrl_x0001_x_x001F_y</t>"},
        {"cr\r\nlf\tz", "<t>cr_x000D_\nlf\tz</t>"},
        {"_x0041_ and _x12_", "<t>_x005F_x0041_ and _x12_</t>"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "<t>_xFFFE__xFFFF_</t>"},
        {" blank at the start", "<t xml:space=\"preserve\"> blank at the start</t>"},
        {"line at the end\n", "<t xml:space=\"preserve\">line at the end\n</t>"},
        {"bad \xFF byte", "<t>bad \xEF\xBF\xBD byte</t>"},
    };
    // Filling in the name alone puts each case into column A and leaves the other columns empty.
    std::vector<store::LeadItem> items;
    for (const auto& c : cases) {
        store::LeadItem it;
        it.name = c.text;
        items.push_back(it);
    }
    const fs::path file = out / "escapes.xlsx";
    store::write_leads_xlsx(file, items);
    const auto sheet = zk_test::zip_member(file, "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet);
    // Row 1 holds the headings and i starts at 0, so the first case is in A2 and the eighth in A9.
    // The search starts at the cell reference, so a text found in some other row does not count.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(sheet->find("<c r=\"A" + std::to_string(i + 2) + "\" t=\"inlineStr\"><is>" + cases[i].cell),
                  std::string::npos)
            << cases[i].text;
    // A big sheet streams through several deflate rounds and still reads back whole.
    std::vector<store::LeadItem> many(20000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i].message = "сообщение номер " + std::to_string(i);
    // Written over the earlier file, so what is read back below must come from the second export.
    store::write_leads_xlsx(file, many);
    const auto big = zk_test::zip_member(file, "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(big);
    // The last message and the closing tag, 12 characters long, show that the end of the stream
    // was flushed. The checksum in zip_member covers what lies between.
    EXPECT_NE(big->find("сообщение номер 19999</t>"), std::string::npos);
    EXPECT_EQ(big->substr(big->size() - 12), "</worksheet>");
}

TEST_F(Export, NoMatchWritesHeaderOnlyOrEmptyArray) {
    LeadFilters none;
    none.runId = run + 99;
    const auto csv = store::export_leads(db.path(), out, none, "csv", out / "e.csv");
    EXPECT_EQ(csv.count, 0);
    EXPECT_EQ(parse_csv(slurp(csv.path).substr(3)), std::vector<std::vector<std::string>>{HEADER});
    const auto json = store::export_leads(db.path(), out, none, "json", out / "e.json");
    EXPECT_EQ(slurp(json.path), "[]");
    const auto xlsx = store::export_leads(db.path(), out, none, "xlsx", out / "e.xlsx");
    const auto sheet = zk_test::zip_member(xlsx.path, "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet);
    EXPECT_NE(sheet->find("r=\"K1\""), std::string::npos);
    EXPECT_EQ(sheet->find("r=\"A2\""), std::string::npos);
}

TEST_F(Export, AFileNamesTheDayNotTodayAndKeepsThePartsColumnsFirst) {
    // Found a moment ago: the window says "сегодня", the file the date.
    LeadRow fresh;
    fresh.run_id = run;
    fresh.score = 99;
    fresh.updated_at = base::format_local(base::now());
    db.add_lead(fresh);
    const auto listed = store::list_leads(db.path(), all_contacts, 1).items.at(0);
    ASSERT_EQ(listed.foundAt, "сегодня");
    const auto res = store::export_leads(db.path(), out, all_contacts, "csv", out / "today.csv");
    const auto rows = parse_csv(slurp(res.path).substr(3));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1][7], listed.foundTime.substr(0, 10));
    EXPECT_TRUE(std::regex_match(rows[1][7], std::regex(R"(\d{2}\.\d{2}\.\d{4})"))) << rows[1][7];
    EXPECT_TRUE(std::regex_match(rows[1][9], std::regex(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2})"))) << rows[1][9];
    // A reader that takes the first eight columns by position still gets them.
    EXPECT_EQ(std::vector<std::string>(rows[0].begin(), rows[0].begin() + 8),
              (std::vector<std::string>{"Контакт", "Username", "Состояние", "Качество", "Причина",
                                        "Сообщение", "Источник", "Найден"}));
}

TEST_F(Export, UnknownFormatWritesCsvAndDefaultNameGoesToExportsFolder) {
    const auto res = store::export_leads(db.path(), out, all_contacts, "pdf", out / "leads.pdf");
    EXPECT_EQ(res.format, "csv");
    // The fallback changes the content, not the given name: leads.pdf holds CSV, recognisable by
    // its BOM.
    EXPECT_EQ(slurp(out / "leads.pdf").substr(0, 3), "\xEF\xBB\xBF");

    // With no target given, the export makes up the file name inside the folder passed to it.
    const auto dflt = store::export_leads(db.path(), out / "exports", {}, "json");
    EXPECT_EQ(dflt.path.parent_path(), out / "exports");
    EXPECT_TRUE(fs::exists(dflt.path));
    EXPECT_EQ(dflt.count, 6);  // the default filters drop the lead without a username
}

TEST_F(Export, FailuresLeaveNoFileBehind) {
    fs::create_directories(out);
    std::ofstream(out / "plain_file") << "x";
    std::ofstream(out / "keep.csv") << "old";
    struct Case {
        std::string name;
        fs::path target;
        std::string why;
    };
    fs::create_directories(out / "a_dir" / "inner");
    const Case cases[] = {
        {"folder cannot be created", out / "plain_file" / "sub" / "leads.csv",
         "на этом месте лежит файл, а не папка"},
        {"target is a folder", out / "a_dir", "на этом месте папка, а не файл"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* format : {"csv", "json", "xlsx"}) {
            try {
                store::export_leads(db.path(), out, all_contacts, format, c.target);
                ADD_FAILURE() << "no failure for " << format;
            } catch (const store::ExportError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Не удалось записать файл " + c.target.string() + ": " + c.why);
            }
        }
        try {
            store::export_run_sources_csv(db.path(), 1, c.target);
            ADD_FAILURE() << "no failure for the sources";
        } catch (const store::ExportError& e) {
            EXPECT_EQ(std::string(e.what()), "Не удалось записать файл " + c.target.string() + ": " + c.why);
        }
    }
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(out)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a_dir", "inner", "keep.csv", "plain_file"}));

    // An existing file is replaced whole.
    store::export_leads(db.path(), out, all_contacts, "csv", out / "keep.csv");
    EXPECT_EQ(slurp(out / "keep.csv").substr(0, 3), "\xEF\xBB\xBF");
}

// Issue #12: an export over a read-only file replaced it silently.
TEST_F(Export, ReadOnlyTargetIsRefusedAndKept) {
    fs::create_directories(out);
    const fs::path target = out / "locked.csv";
    std::ofstream(target) << "old";
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const auto* format : {"csv", "json", "xlsx"}) {
        SCOPED_TRACE(format);
        try {
            store::export_leads(db.path(), out, all_contacts, format, target);
            ADD_FAILURE() << "a read-only file must not be replaced";
        } catch (const store::ExportError& e) {
            EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(slurp(target), "old");
    }
    fs::permissions(target, fs::perms::owner_all);
}

// Killing a child mid-write and limiting its file size need fork and rlimits.
#ifndef _WIN32
// Issue #12: an export killed half-way left its hidden temporary file behind.
TEST_F(Export, KilledExportLeavesNothingAndStaleTemporariesAreCleared) {
    fs::create_directories(out);
    std::vector<store::LeadItem> many;
    for (int i = 0; i < 4000; ++i) many.insert(many.end(), expected.begin(), expected.end());
    for (const auto* format : {"csv", "json", "xlsx"}) {
        SCOPED_TRACE(format);
        const fs::path target = out / (std::string("killed.") + format);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The system ends the process when a file it writes passes 64 KB.
            rlimit small{64 * 1024, 64 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &small);
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (std::string(format) == "csv") store::write_leads_csv(target, many);
            if (std::string(format) == "json") store::write_leads_json(target, many);
            if (std::string(format) == "xlsx") store::write_leads_xlsx(target, many);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the export must have been killed";
        EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
    }

    // Where no unnamed file exists, a dead export's named one goes at the next export.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = out / (".leads.csv." + std::to_string(dead) + "-0.tmp");
    const fs::path live = out / (".leads.csv." + std::to_string(::getppid()) + "-0.tmp");
    const fs::path foreign = out / ".notes.tmp";
    for (const auto& p : {stale, live, foreign}) std::ofstream(p) << "part";
    store::write_leads_csv(out / "leads.csv", expected);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(foreign));
}
#endif

}  // namespace
