// The platform files (base/*_posix.cpp, base/*_win.cpp) on what a user's
// machine holds: a data folder whose path has Cyrillic letters and blanks (a
// Windows user named «Анна» has C:\Users\Анна\AppData\Roaming), credentials
// that only their owner may read, files replaced whole. The same cases run
// on Linux and, under Wine, on the Windows build.
#include "base/console.h"
#include "base/file_modes.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"
#include "base/temp_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string CYRILLIC_DIR = "Анна Тест · данные";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Platform : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("zk-platform-" + std::to_string(base::current_process_id()) + "-" + info->name());
        fs::remove_all(root_);
        dir_ = root_ / base::u8path(CYRILLIC_DIR);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    fs::path dir_;
};

TEST_F(Platform, TextAndPathsRoundTripWithCyrillicAndBlanks) {
    const fs::path file = dir_ / base::u8path("лиды 2026.csv");
    EXPECT_EQ(base::path_text(file.filename()), "лиды 2026.csv");
    EXPECT_EQ(base::u8path(base::path_text(file)), file);

    // Written through the C stream, read back through a C++ stream, listed by
    // the directory iterator under the same name.
    std::FILE* f = base::open_file(file, "wb");
    ASSERT_NE(f, nullptr) << base::path_text(file);
    std::fputs("Контакт;Username\n", f);
    std::fclose(f);
    EXPECT_EQ(read_all(file), "Контакт;Username\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(base::path_text(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"лиды 2026.csv"});
    EXPECT_EQ(base::open_file(dir_ / base::u8path("нет такого.txt"), "rb"), nullptr);
}

// Windows says "path not found" for a file standing in place of a folder and
// "access denied" for a folder in place of the file; the reasons must still
// say which, as they do on Linux.
TEST_F(Platform, AFailureOnAPathSaysWhatStandsInTheWay) {
    const fs::path file = dir_ / base::u8path("заметки.txt");
    const fs::path folder = dir_ / base::u8path("папка");
    std::ofstream(file) << "x";
    fs::create_directories(folder);
    const auto generic = [](std::errc e) { return std::make_error_code(e); };
    struct Case {
        const char* name;
        std::error_code met;
        fs::path target;
        std::error_code expected;
    };
    std::vector<Case> cases = {
        {"a file where a folder should be", generic(std::errc::no_such_file_or_directory),
         file / "sub" / "a.csv", generic(std::errc::not_a_directory)},
        {"a folder where the file should be", generic(std::errc::permission_denied), folder,
         generic(std::errc::is_a_directory)},
        {"really missing", generic(std::errc::no_such_file_or_directory), dir_ / "нет" / "a.csv",
         generic(std::errc::no_such_file_or_directory)},
        {"really denied", generic(std::errc::permission_denied), file, generic(std::errc::permission_denied)},
        {"anything else", generic(std::errc::no_space_on_device), folder,
         generic(std::errc::no_space_on_device)},
    };
#ifdef _WIN32
    cases.push_back({"Windows: path not found", std::error_code(3, std::system_category()), file / "a.csv",
                     generic(std::errc::not_a_directory)});
    cases.push_back({"Windows: access denied", std::error_code(5, std::system_category()), folder,
                     generic(std::errc::is_a_directory)});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::path_failure(c.met, c.target), c.expected);
    }
    // And as it is said, from a call that really failed.
    std::FILE* f = base::open_file(file / "a.csv", "wb");
    const int err = errno;
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(base::fs_failure_reason(err, file / "a.csv"), "на этом месте лежит файл, а не папка");
    f = base::open_file(folder, "wb");
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(base::fs_failure_reason(errno, folder), "на этом месте папка, а не файл");
}

TEST_F(Platform, ReplacingAFileIsOneStepAndKeepsTheOldOneOnFailure) {
    const fs::path target = dir_ / base::u8path("настройки.yaml");
    const fs::path fresh = dir_ / base::u8path("новые.tmp");
    std::ofstream(target, std::ios::binary) << "old";
    std::ofstream(fresh, std::ios::binary) << "new";
    const std::error_code replaced = base::replace_file(fresh, target);
    ASSERT_FALSE(replaced) << replaced.message();
    EXPECT_EQ(read_all(target), "new");
    EXPECT_FALSE(fs::exists(fresh));

    EXPECT_EQ(base::replace_file(dir_ / "missing.tmp", target), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_all(target), "new");

    // The whole-file writer: content replaced, nothing left beside it.
    base::write_file_atomically(target, "ключ: значение\n", 0644);
    EXPECT_EQ(read_all(target), "ключ: значение\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_THROW(base::write_file_atomically(dir_ / "нет папки" / "x.yaml", "x", 0644), std::runtime_error);
}

TEST_F(Platform, AnExportIsInvisibleUnderItsNameUntilCommitted) {
    const fs::path target = dir_ / base::u8path("выгрузка.json");
    const fs::path named = dir_ / base::u8path(".выгрузка.json.tmp");
    {
        base::TempOutput out(target, named);
        std::FILE* f = out.open_stream();
        std::fputs("[{\"name\": \"Анна\"}]", f);
        std::fclose(f);
        EXPECT_FALSE(fs::exists(target));
        out.commit();
    }
    EXPECT_EQ(read_all(target), "[{\"name\": \"Анна\"}]");
    {
        // Dropped before commit (a failed export): neither name remains, and
        // the old export is untouched.
        base::TempOutput out(target, named);
        std::FILE* f = out.open_stream();
        std::fputs("half", f);
        std::fclose(f);
    }
    EXPECT_EQ(read_all(target), "[{\"name\": \"Анна\"}]");
    EXPECT_FALSE(fs::exists(named));
}

TEST_F(Platform, CredentialFilesAreOwnerOnlyFromTheStartAndWhenTheyExisted) {
    const fs::path fresh = dir_ / base::u8path("session_account_1.session");
    base::make_owner_only(fresh);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(base::is_owner_only(fresh));

    const fs::path existing = dir_ / ".env";
    std::ofstream(existing, std::ios::binary) << "AI_API_KEY=secret\n";
#ifndef _WIN32
    fs::permissions(existing, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
#endif
    EXPECT_FALSE(base::is_owner_only(existing));
    base::make_owner_only(existing);
    EXPECT_TRUE(base::is_owner_only(existing));
    EXPECT_EQ(read_all(existing), "AI_API_KEY=secret\n");  // narrowing never truncates

    // The whole-file writer keeps credentials owner-only through the rename.
    base::write_file_atomically(existing, "AI_API_KEY=other\n", 0600);
    EXPECT_TRUE(base::is_owner_only(existing));
    EXPECT_EQ(read_all(existing), "AI_API_KEY=other\n");
}

TEST(PlatformEnv, VariablesHoldAnyTextAndChildrenSeeThem) {
    const std::string name = "ZK_PLATFORM_TEST_VALUE";
    const std::string value = "C:\\Users\\Анна Тест\\AppData\\Roaming";
    base::set_process_env(name, value);
    EXPECT_EQ(base::get_process_env(name), value);
    bool listed = false;
    for (const auto& [k, v] : base::process_env_pairs()) listed = listed || (k == name && v == value);
    EXPECT_TRUE(listed);
    base::set_process_env_default(name, "другое");
    EXPECT_EQ(base::get_process_env(name), value);
    base::unset_process_env(name);
    EXPECT_EQ(base::get_process_env(name), std::nullopt);
    base::set_process_env_default(name, "другое");
    EXPECT_EQ(base::get_process_env(name), "другое");
    base::unset_process_env(name);
}

TEST(PlatformTime, LocalAndUtcFieldsOfAKnownMoment) {
    // 2026-03-01 12:34:56 UTC.
    const std::time_t t = 1772368496;
    const std::tm utc = base::utc_tm(t);
    EXPECT_EQ(utc.tm_year + 1900, 2026);
    EXPECT_EQ(utc.tm_mon + 1, 3);
    EXPECT_EQ(utc.tm_mday, 1);
    EXPECT_EQ(utc.tm_hour, 12);
    EXPECT_EQ(utc.tm_min, 34);
    EXPECT_EQ(utc.tm_sec, 56);
    // Local time differs from UTC by whole quarter hours and at most 14 hours.
    const std::tm local = base::local_tm(t);
    const int minutes =
        ((local.tm_yday - utc.tm_yday) * 24 + local.tm_hour - utc.tm_hour) * 60 + local.tm_min - utc.tm_min;
    EXPECT_EQ(minutes % 15, 0);
    EXPECT_LE(std::abs(minutes), 14 * 60);
    EXPECT_EQ(local.tm_sec, 56);
}

TEST(PlatformProcess, ThisProcessIsAliveAndAFinishedOneIsNot) {
    EXPECT_TRUE(base::process_alive(base::current_process_id()));
    // Process ids are never this large on either system.
    EXPECT_FALSE(base::process_alive(0x7FFFFFF0));
}

}  // namespace
