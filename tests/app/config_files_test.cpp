#include "app/config_files.h"
#include "app/environment.h"
#include "base/env_file.h"
#include "base/json.h"
#include "base/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

TEST(ConfigFiles, PlainScalarsResolveQuotedStayText) {
    // An unquoted scalar takes its type from its spelling: yes becomes true, 0x10 becomes 16, and
    // both ~ and an absent value become null. Quotes switch this off, so '1' and "true" stay
    // strings. 3.0.1 only begins like a number and stays text.
    const auto j = app::parse_yaml(
        "a: 1\nb: '1'\nc: yes\nd: ~\ne: 1.5\nf: тревога\ng: 0x10\nh: -7\ni: \"true\"\nj:\nk: 1e3\nl: "
        "3.0.1\n");
    EXPECT_EQ(j["a"], 1);
    EXPECT_EQ(j["b"], "1");
    EXPECT_EQ(j["c"], true);
    EXPECT_TRUE(j["d"].is_null());
    EXPECT_DOUBLE_EQ(j["e"].get<double>(), 1.5);
    EXPECT_EQ(j["f"], "тревога");
    EXPECT_EQ(j["g"], 16);
    EXPECT_EQ(j["h"], -7);
    EXPECT_EQ(j["i"], "true");
    EXPECT_TRUE(j["j"].is_null());
    EXPECT_DOUBLE_EQ(j["k"].get<double>(), 1000.0);
    EXPECT_EQ(j["l"], "3.0.1");
    // An empty document gives an object, not null, so a caller can look up keys in it without a
    // special case.
    EXPECT_TRUE(app::parse_yaml("").is_object());
    EXPECT_THROW(app::parse_yaml("a: [1, 2"), app::ConfigError);
}

TEST(ConfigFiles, WritingKeepsOrderTypesAndNonAscii) {
    // The strings in nested would change type or lose characters if written without quotes: "3"
    // would come back as a number, "yes" as true, "#tag" as a comment. The round trip at the end
    // fails if one of them is left bare.
    const base::Json v = base::Json::parse(R"({
        "z_first": {"nested": [1, 2.5, "3", "yes", "null", "", " padded ", "тревога: да", "#tag"]},
        "a_second": [],
        "m": {},
        "flag": false,
        "nothing": null,
        "кириллица": "значение"
    })");
    const auto text = app::dump_yaml(v);
    EXPECT_NE(text.find("кириллица: значение"), std::string::npos) << text;
    // z_first was inserted before a_second, so a writer that sorted its keys would fail here.
    EXPECT_LT(text.find("z_first"), text.find("a_second")) << text;
    EXPECT_EQ(app::parse_yaml(text), v) << text;
}

// Issue #24: a configuration or settings write that failed showed the
// library's English text ("Not a directory") or no path at all.
TEST(ConfigFiles, AFailedWriteSaysInRussianWhichFileAndWhy) {
    const auto d = fs::temp_directory_path() / ("zk_cfg_ru_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "a_folder" / "inside");
    std::ofstream(d / "plain") << "x";
    struct Case {
        const char* name;
        fs::path target;
        std::function<void(const fs::path&)> write;
        std::string expected;
    };
    const auto yaml = [](const fs::path& p) { app::write_yaml_file(p, {{"a", 1}}); };
    const auto env = [](const fs::path& p) { base::set_env_key(p, "ZK_KEY", "значение"); };
    const auto settings = [](const fs::path& p) { app::write_env_values(p, {{"ZK_KEY", "значение"}}); };
    const std::string in_file = "на этом месте лежит файл, а не папка";
    const std::string folder = "на этом месте папка, а не файл";
    const Case cases[] = {
        {"yaml below a file", d / "plain" / "config.yaml", yaml, "Не удалось записать файл {}: " + in_file},
        {"yaml over a folder", d / "a_folder", yaml, "Не удалось записать файл {}: " + folder},
        {"env below a file", d / "plain" / ".env", env, "Не удалось записать файл {}: " + in_file},
        {"settings folder below a file", d / "plain" / "sub" / ".env", settings,
         "Не удалось создать папку " + (d / "plain" / "sub").string() + ": " + in_file},
        {"settings over a folder", d / "a_folder", settings, "Не удалось записать файл {}: " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = c.expected;
        if (const auto at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, c.target.string());
        try {
            c.write(c.target);
            ADD_FAILURE() << "written";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    fs::remove_all(d);
}

TEST(ConfigFiles, FailedWriteLeavesTheOldFileAndNoTemporaries) {
    const auto d = fs::temp_directory_path() / ("zk_cfg_" + std::to_string(base::current_process_id()));
    fs::remove_all(d);
    fs::create_directories(d / "target" / "inside");  // a folder where the file should go: rename fails
    EXPECT_THROW(app::write_yaml_file(d / "target", {{"a", 1}}), app::ConfigError);
    EXPECT_TRUE(fs::is_directory(d / "target" / "inside"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d)) ++entries;
    EXPECT_EQ(entries, 1);

    app::write_yaml_file(d / "ok.yaml", {{"a", 1}});
    app::write_yaml_file(d / "ok.yaml", {{"b", "два"}});
    EXPECT_EQ(app::read_yaml_file(d / "ok.yaml"), (base::Json{{"b", "два"}}));
    EXPECT_THROW(app::read_yaml_file(d / "missing.yaml"), app::ConfigError);
    EXPECT_TRUE(app::read_yaml_file_or_empty(d / "missing.yaml").empty());
    std::ofstream(d / "list.yaml") << "- 1\n- 2\n";
    EXPECT_THROW(app::read_yaml_file(d / "list.yaml"), app::ConfigError);
    fs::remove_all(d);
}

TEST(ConfigFiles, DottedGettersWithDefaults) {
    const auto cfg = app::parse_yaml(
        "telegram:\n  posts_limit_per_channel: 40\n  parse_days_back: '21'\n  bad: много\n"
        "ai:\n  temperature_scorer: 0.3\n  flag: 'on'\nscheduler: 6\n");
    EXPECT_EQ(app::config_int(cfg, "telegram.posts_limit_per_channel", 30), 40);
    // The quoted '21' is text in the tree, yet the getter converts it. Text that is no number,
    // like the next one, gives the default instead of an error.
    EXPECT_EQ(app::config_int(cfg, "telegram.parse_days_back", 14), 21);
    EXPECT_EQ(app::config_int(cfg, "telegram.bad", 14), 14);
    EXPECT_EQ(app::config_int(cfg, "telegram.comments_per_post", 100), 100);
    EXPECT_EQ(app::config_int(cfg, "scheduler.parse_interval_hours", 6), 6);  // not a mapping
    EXPECT_DOUBLE_EQ(app::config_double(cfg, "ai.temperature_scorer", 0), 0.3);
    // A whole number is accepted where a double is asked for, so 40 comes back as 40.0.
    EXPECT_DOUBLE_EQ(app::config_double(cfg, "telegram.posts_limit_per_channel", 0), 40.0);
    EXPECT_EQ(app::config_string(cfg, "telegram.bad", ""), "много");
    EXPECT_EQ(app::config_string(cfg, "missing.key", "x"), "x");
    EXPECT_TRUE(app::config_bool(cfg, "ai.flag", false));

    base::Json c = base::Json::object();
    // The first call creates the scoring object inside the empty root. The second must add to that
    // object without dropping ai_batch_limit.
    app::config_set(c, "scoring.ai_batch_limit", 2000);
    app::config_set(c, "scoring.min_score_to_qualify", 45);
    EXPECT_EQ(c, (base::Json{{"scoring", {{"ai_batch_limit", 2000}, {"min_score_to_qualify", 45}}}}));
}

TEST(ConfigFiles, ValuesReadByTheirKindAndListsByTheirItems) {
    const auto cfg = app::parse_yaml(
        "a:\n  empty:\n  yes: yes\n  n: -3\n  f: 2.5\n  t: '7'\n  list: [1]\n"
        "scalar: 5\n"
        "words: [психолог, 12, ~, true, {k: v}]\n"
        "manual:\n  - {username: ' @chan ', category: Бизнес}\n  - {username: 5}\n  - plain\n");
    using Kind = app::ConfigScalar::Kind;
    const struct {
        const char* path;
        Kind kind;
    } kinds[] = {{"a.empty", Kind::Null},   {"a.yes", Kind::Boolean},   {"a.n", Kind::Integer},
                 {"a.f", Kind::Float},      {"a.t", Kind::Text},        {"a.list", Kind::Other},
                 {"a.none", Kind::Missing}, {"scalar.x", Kind::Missing}};
    for (const auto& c : kinds) EXPECT_EQ(app::config_scalar(cfg, c.path).kind, c.kind) << c.path;
    EXPECT_EQ(app::config_scalar(cfg, "a.n").integer, -3);
    EXPECT_FALSE(app::config_scalar(cfg, "a.n").is_unsigned);
    // Only a JSON text holds an integer beyond the signed range.
    const auto big = app::scalar_of(base::parse_json("18446744073709551615"));
    EXPECT_TRUE(big.is_unsigned);
    EXPECT_EQ(big.unsigned_integer, 18446744073709551615u);
    EXPECT_EQ(app::config_scalar(cfg, "a.t").text, "7");
    EXPECT_TRUE(app::config_scalar(cfg, "a.empty").given());

    EXPECT_EQ(app::config_texts(cfg, "words"),
              (std::vector<std::string>{"психолог", "12", "True", R"({"k":"v"})"}));
    EXPECT_EQ(app::config_texts(cfg, "a.t"), std::vector<std::string>{"7"});
    EXPECT_EQ(app::config_strings(cfg, "words"), std::vector<std::string>{"психолог"});
    EXPECT_TRUE(app::config_strings(cfg, "a.t").empty());

    const auto manual = app::config_records(cfg, "manual", {"username", "category"});
    ASSERT_EQ(manual.size(), 3u);
    EXPECT_EQ(manual[0].texts, (std::vector<std::string>{"@chan", "Бизнес"}));
    EXPECT_EQ(manual[0].raw[0], " @chan ");
    EXPECT_EQ(manual[1].is_text, (std::vector<bool>{false, false}));
    EXPECT_EQ(manual[2].texts, (std::vector<std::string>{"", ""}));

    base::Json state;
    app::config_set_null(state, "max_sources");
    app::config_set_bool(state, "on", true);
    app::config_set_text(state, "phase", "collect");
    app::config_set_int(state, "round", 2);
    app::config_set_texts(state, "k.words", {"a", "b"});
    EXPECT_EQ(
        base::dump_json(state),
        R"({"max_sources": null, "on": true, "phase": "collect", "round": 2, "k": {"words": ["a", "b"]}})");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("zk_cfg_" + std::to_string(base::current_process_id()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Returns the message of the ConfigError, or an empty string if the read succeeds. Other exception
// types pass through and fail the calling test.
std::string failure_of(const fs::path& file) {
    try {
        app::read_yaml_file(file);
    } catch (const app::ConfigError& e) {
        return e.what();
    }
    return "";
}

TEST(ConfigFiles, NumbersAreRecognisedAtAnyLength) {
    struct Case {
        const char* text;
        base::Json expected;
    };
    // A leading zero means octal, so 012 is 1*8+2 = 10, while 09 has a digit octal lacks and stays
    // text. Underscores after the first digit are dropped: 1_000 is 1000 and 1_ is 1. The twenty
    // nines exceed 64 bits and stay text instead of being rounded.
    const Case cases[] = {
        {"012", 10},
        {"1_000", 1000},
        {"+1", 1},
        {"-0x1f", -31},
        {".5", 0.5},
        {"1.", 1.0},
        {"2.5e-1", 0.25},
        {"1e", "1e"},
        {"e5", "e5"},
        {"0x", "0x"},
        {"_1", "_1"},
        {"1_", 1},
        {"09", "09"},
        {"1-2", "1-2"},
        {"-.inf", -INFINITY},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::parse_yaml(std::string("v: ") + c.text)["v"], c.expected);
    }
    // Issue #12: a long number overflowed the stack of the recogniser.
    const std::string digits(200000, '7');
    EXPECT_EQ(app::parse_yaml("v: " + digits)["v"], digits);
    // With "1." in front the same digits are a fraction, which a double can hold by rounding, so
    // this one does become a number.
    EXPECT_TRUE(app::parse_yaml("v: 1." + digits)["v"].is_number_float());
}

TEST(ConfigFiles, FilesThatCannotBeReadOrExpandTooFarNameTheFile) {
    const fs::path dir = scratch("bad");
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
        laughs += "]\n";
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "файл не найден"},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, "это папка"},
        {"alias bomb", [&](const fs::path& p) { std::ofstream(p) << laughs; }, "слишком велик"},
        {"bad YAML", [](const fs::path& p) { std::ofstream(p) << "a: [1, 2\n"; }, "строка "},
        {"below a file/config", [](const fs::path& p) { std::ofstream(p.parent_path()) << "x"; },
         "на этом месте лежит файл, а не папка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / (std::string(c.name) + ".yaml");
        c.make(file);
        const std::string what = failure_of(file);
        EXPECT_NE(what.find(file.string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        // One clear text: no prefix said twice, no library name.
        EXPECT_EQ(what.find("YAML: неверный YAML"), std::string::npos) << what;
        EXPECT_EQ(what.find("yaml-cpp"), std::string::npos) << what;
    }
    fs::remove_all(dir);
}

TEST(ConfigFiles, FileNamesWithANulByteAreRefused) {
    const auto cfg = app::parse_yaml("database:\n  path: \"k\\0evil.db\"\nok: main.db\n");
    EXPECT_EQ(app::config_file_name(cfg, "ok", "x.db", "config.yaml"), "main.db");
    EXPECT_EQ(app::config_file_name(cfg, "missing", "x.db", "config.yaml"), "x.db");
    try {
        app::config_file_name(cfg, "database.path", "korvana.db", "config/config.yaml");
        ADD_FAILURE() << "a NUL byte must be refused";
    } catch (const app::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("database.path"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("config/config.yaml"), std::string::npos) << e.what();
    }
    // Issue #24: a raw NUL byte in the file gave the name cut at it.
    const char raw_text[] = "database:\n  path: k\0evil.db\n";
    const std::string raw(raw_text, sizeof raw_text - 1);
    try {
        app::parse_yaml(raw);
        ADD_FAILURE() << "a raw NUL byte must be refused";
    } catch (const app::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("строка 2, столбец 10: нулевой байт"), std::string::npos)
            << e.what();
    }
}

}  // namespace
