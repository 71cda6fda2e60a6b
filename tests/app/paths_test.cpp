#include "base/paths.h"
#include "app/app_paths.h"
#include "base/process.h"
#include "base/process_env.h"

#include "app/keywords.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DataDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("zk_paths_" + std::to_string(base::current_process_id()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        base::set_process_env("KORVANA_DATA_DIR", base::path_text(dir_ / "data"));
    }
    void TearDown() override {
        base::unset_process_env("KORVANA_DATA_DIR");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST(AppPaths, DataDirectoryRules) {
    struct Case {
        const char* name;
        const char* korvana;
        const char* appdata;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"explicit wins", "/srv/zk_data", "/srv/appdata", "/srv/home", "/srv/zk_data"},
        {"empty explicit is ignored", "", "/srv/appdata", "/srv/home", "/srv/appdata/Korvana"},
        {"home otherwise", nullptr, "", "/srv/home", "/srv/home/.korvana"},
    };
#ifdef _WIN32
    const char* const HOME = "USERPROFILE";  // where Windows keeps the home folder
#else
    const char* const HOME = "HOME";
#endif
    const char* saved_home = std::getenv(HOME);
    const std::string home_copy = saved_home ? saved_home : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.korvana ? base::set_process_env("KORVANA_DATA_DIR", c.korvana)
                  : base::unset_process_env("KORVANA_DATA_DIR");
        c.appdata ? base::set_process_env("APPDATA", c.appdata) : base::unset_process_env("APPDATA");
        base::set_process_env(HOME, c.home);
        EXPECT_EQ(app::user_data_dir(), c.expected);
    }
    base::unset_process_env("KORVANA_DATA_DIR");
    base::unset_process_env("APPDATA");
    saved_home ? base::set_process_env(HOME, home_copy) : base::unset_process_env(HOME);
}

TEST(AppPaths, ApplicationRootIsTheExecutablesFolderHoldingConfig) {
    // Both sides are made canonical so that symbolic links or dots in either spelling do not
    // matter.
    EXPECT_EQ(fs::weakly_canonical(app::bundled_root()), fs::weakly_canonical(ZENTRIK_BIN_DIR));
    EXPECT_EQ(app::project_root(), app::bundled_root());
    // Not the working directory.
    const auto cwd = fs::current_path();
    fs::current_path(fs::temp_directory_path());
    EXPECT_EQ(fs::weakly_canonical(app::bundled_root()), fs::weakly_canonical(ZENTRIK_BIN_DIR));
    fs::current_path(cwd);
}

TEST_F(DataDir, EnsureCreatesTheLayoutSeedsDefaultsAndKeepsExistingFiles) {
    const auto data = dir_ / "data";
    fs::create_directories(data / "config");
    // The comment and the inline mapping would not survive being parsed and written again, so the
    // byte comparison below proves that the file was left alone.
    const std::string mine = "# мой файл\ntelegram: {posts_limit_per_channel: 5}\n";
    std::ofstream(data / "config" / "config.yaml", std::ios::binary) << mine;

    EXPECT_EQ(app::ensure_user_data(), data);
    for (const char* sub : {"logs", "exports", "config"}) EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
    EXPECT_EQ(read(data / "config" / "config.yaml"), mine);
    const auto shipped = app::project_root() / "config" / "chats.yaml";
    EXPECT_EQ(read(data / "config" / "chats.yaml"), read(shipped));
    // The copy keeps the modification time of the shipped file, not the time of copying.
    EXPECT_EQ(fs::last_write_time(data / "config" / "chats.yaml"), fs::last_write_time(shipped));

    EXPECT_EQ(app::db_path(), data / "korvana.db");
    EXPECT_EQ(app::config_path(), data / "config" / "config.yaml");
    EXPECT_EQ(app::chats_path(), data / "config" / "chats.yaml");
    // Asking for the path must bring the folder back, even after the layout was set up once.
    fs::remove_all(data / "exports");
    EXPECT_TRUE(fs::is_directory(app::exports_dir()));
}

// Issue #24: the database, the logs and the exports hold other people's
// names and words but were world-readable.
TEST_F(DataDir, ProtectingNarrowsWhatIsThereAndEverythingWrittenAfter) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data / "logs");
    std::ofstream(data / "korvana.db") << "db";
    std::ofstream(data / "logs" / "korvana.log") << "log";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "shared.txt") << "not ours";
    fs::create_symlink(elsewhere / "shared.txt", data / "link.txt");
    std::ofstream(elsewhere / "old.db") << "old";
    for (const auto& p : {data, data / "logs", data / "korvana.db", data / "logs" / "korvana.log",
                          elsewhere / "shared.txt", elsewhere / "old.db"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    app::protect_user_data({elsewhere / "old.db", elsewhere / "missing.db"});
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(mode(data), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "logs"), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "korvana.db"), rw);
    EXPECT_EQ(mode(data / "logs" / "korvana.log"), rw);
    EXPECT_EQ(mode(elsewhere / "old.db"), rw);
    // A link is not followed out of the folder.
    EXPECT_NE(mode(elsewhere / "shared.txt") & fs::perms::others_read, fs::perms::none);

    // Written afterwards, in the folder or wherever the user chose.
    app::ensure_user_data();
    std::ofstream(elsewhere / "export.csv") << "x";
    fs::create_directories(elsewhere / "new_folder");
    EXPECT_EQ(mode(data / "exports"), fs::perms::owner_all);
    EXPECT_EQ(mode(elsewhere / "export.csv"), rw);
    EXPECT_EQ(mode(elsewhere / "new_folder"), fs::perms::owner_all);
}

// Issue #24: an unusable data folder was reported as "filesystem error:
// cannot create directories: ..." in English.
TEST_F(DataDir, AFolderThatCannotBeMadeIsNamedInRussian) {
    std::ofstream(dir_ / "file") << "not a folder";
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(dir_ / "file" / "data"));
    try {
        app::ensure_user_data();
        ADD_FAILURE() << "a data folder inside a file was made";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Не удалось создать папку " + (dir_ / "file" / "data").string() + ": ", 0), 0u)
            << what;
        EXPECT_NE(what.find("на этом месте лежит файл, а не папка"), std::string::npos) << what;
        EXPECT_EQ(what.find("filesystem error"), std::string::npos) << what;
    }
}

TEST_F(DataDir, CopyIfMissingNeverOverwrites) {
    std::ofstream(dir_ / "src.txt") << "new";
    std::ofstream(dir_ / "dst.txt") << "old";
    // The result tells whether a copy was made. An existing target gives false and keeps its
    // content; a missing source gives false and creates no target.
    EXPECT_FALSE(app::_copy_if_missing(dir_ / "src.txt", dir_ / "dst.txt"));
    EXPECT_EQ(read(dir_ / "dst.txt"), "old");
    EXPECT_FALSE(app::_copy_if_missing(dir_ / "nothing.txt", dir_ / "x" / "y.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "x" / "y.txt"));
    // Neither a nor b exists, so the copy has to create the parent folders.
    EXPECT_TRUE(app::_copy_if_missing(dir_ / "src.txt", dir_ / "a" / "b" / "copy.txt"));
    EXPECT_EQ(read(dir_ / "a" / "b" / "copy.txt"), "new");
}

TEST_F(DataDir, SetKeywordsCleansKeepsOtherKeysAndWritesReadableYaml) {
    // An ofstream creates no folders, so chats_path must have made the config folder by the time
    // the next line opens the file.
    const auto chats = app::chats_path();
    std::ofstream(chats, std::ios::binary) << "manual:\n  - username: chan\n    category: психология\n"
                                              "keywords_for_search: [старое]\nextra: 1\n";
    // Each keyword is trimmed and blank ones are dropped, but repeats stay: five inputs leave
    // three, with the same word first and last.
    const auto stored = app::set_keywords({" тревога ", "", "коуч", "тревога", "  "});
    const std::vector<std::string> expected{"тревога", "коуч", "тревога"};
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(app::get_keywords(), expected);
    const auto text = read(chats);
    EXPECT_NE(text.find("тревога"), std::string::npos) << text;  // not escaped
    // Replacing the list must not move its key: it stays between manual and extra.
    EXPECT_LT(text.find("manual"), text.find("keywords_for_search"));
    EXPECT_LT(text.find("keywords_for_search"), text.find("extra"));
    EXPECT_NE(text.find("психология"), std::string::npos);
}

TEST_F(DataDir, KeywordsOfEmptyOrKeylessFilesAreEmpty) {
    const auto chats = app::chats_path();
    // Four ways to have no keywords: an empty file, a missing key, a key with a null value and an
    // empty list. None of them is an error.
    for (const char* content : {"", "manual: []\n", "keywords_for_search:\n", "keywords_for_search: []\n"}) {
        std::ofstream(chats, std::ios::binary | std::ios::trunc) << content;
        EXPECT_TRUE(app::get_keywords().empty()) << content;
    }
    std::ofstream(chats, std::ios::binary | std::ios::trunc) << "";
    EXPECT_EQ(app::set_keywords({"a"}), std::vector<std::string>{"a"});
    EXPECT_EQ(app::get_keywords(), std::vector<std::string>{"a"});
}

TEST_F(DataDir, InvalidChatsYamlFailsNamingTheFileAndIsNotOverwritten) {
    const auto chats = app::chats_path();
    // The bracket and the brace are never closed, so parsing fails. set_keywords needs the other
    // keys from the old file, so it must stop before writing; otherwise the user's text would be
    // lost.
    const std::string broken = "keywords_for_search: [тревога\nmanual: {\n";
    std::ofstream(chats, std::ios::binary | std::ios::trunc) << broken;
    try {
        app::set_keywords({"x"});
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(chats.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read(chats), broken);
    EXPECT_THROW(app::get_keywords(), std::exception);
}

}  // namespace
