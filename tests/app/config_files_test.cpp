#include "app/config_files.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ConfigFiles, PlainScalarsResolveQuotedStayText) {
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
    EXPECT_TRUE(app::parse_yaml("").is_object());
    EXPECT_THROW(app::parse_yaml("a: [1, 2"), app::ConfigError);
}

TEST(ConfigFiles, WritingKeepsOrderTypesAndNonAscii) {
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
    EXPECT_LT(text.find("z_first"), text.find("a_second")) << text;
    EXPECT_EQ(app::parse_yaml(text), v) << text;
}

TEST(ConfigFiles, FailedWriteLeavesTheOldFileAndNoTemporaries) {
    const auto d = fs::temp_directory_path() / ("zk_cfg_" + std::to_string(::getpid()));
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
    EXPECT_EQ(app::config_int(cfg, "telegram.parse_days_back", 14), 21);
    EXPECT_EQ(app::config_int(cfg, "telegram.bad", 14), 14);
    EXPECT_EQ(app::config_int(cfg, "telegram.comments_per_post", 100), 100);
    EXPECT_EQ(app::config_int(cfg, "scheduler.parse_interval_hours", 6), 6);  // not a mapping
    EXPECT_DOUBLE_EQ(app::config_double(cfg, "ai.temperature_scorer", 0), 0.3);
    EXPECT_DOUBLE_EQ(app::config_double(cfg, "telegram.posts_limit_per_channel", 0), 40.0);
    EXPECT_EQ(app::config_string(cfg, "telegram.bad", ""), "много");
    EXPECT_EQ(app::config_string(cfg, "missing.key", "x"), "x");
    EXPECT_TRUE(app::config_bool(cfg, "ai.flag", false));

    base::Json c = base::Json::object();
    app::config_set(c, "scoring.ai_batch_limit", 2000);
    app::config_set(c, "scoring.min_score_to_qualify", 45);
    EXPECT_EQ(c, (base::Json{{"scoring", {{"ai_batch_limit", 2000}, {"min_score_to_qualify", 45}}}}));
}

}  // namespace
