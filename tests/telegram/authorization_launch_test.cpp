// POSIX only: on Linux the helper opens in a terminal emulator; tests/base/platform_launch_test.cpp covers
// Windows.
#ifndef _WIN32
#include "telegram/authorization_launch.h"
#include "base/process_env.h"

#include "support/account_dirs.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;

namespace {

// Swaps PATH and DISPLAY for the test and puts them back.
class ScopedVar {
  public:
    ScopedVar(const char* name, const std::string* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            base::set_process_env(name, value->c_str());
        else
            base::unset_process_env(name);
    }
    ~ScopedVar() {
        if (old_)
            base::set_process_env(name_, old_->c_str());
        else
            base::unset_process_env(name_);
    }

  private:
    const char* name_;
    // Empty means the variable was not set, which differs from set to an empty string: the
    // destructor then unsets it again.
    std::optional<std::string> old_;
};

class Launch : public AccountDirs {
  protected:
    void SetUp() override {
        AccountDirs::SetUp();
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
    }
    // Replaces the mode with read, write and execute for the owner; without the execute bit the
    // script could not be started.
    void executable(const fs::path& file, const std::string& text) {
        write_file(file, text);
        fs::permissions(file, fs::perms::owner_all);
    }
    // The spaces around the ID and the leading 8 of the phone are deliberate input: the launch
    // test expects "12345" and "+79123456789" from them.
    void credentials() {
        write_file(where_.data_dir / ".env",
                   "ACCOUNT_1_API_ID= 12345 \nACCOUNT_1_API_HASH=abcdef\nACCOUNT_1_PHONE=8 912 345 67 89\n");
    }
    fs::path bin_;
};

// Issue #12: the secrets were arguments, readable by every local user in the
// process list; and the test found the machine's own terminal before the fake
// one whenever one was installed. Issue #33: an installed program keeps the
// helper beside itself, in a folder the user cannot write to, so the helper
// then works in the data directory.
TEST_F(Launch, StartsTheHelperInATerminalWithTheSecretsInItsEnvironmentOnly) {
    credentials();
    // The fake terminal writes down how it was started; PATH holds nothing
    // else, so no terminal of the machine can be found first.
    fs::path record = root_ / "record.txt";
    executable(bin_ / "xterm",
               "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; echo \"env:\";"
               " echo \"$KORVANA_AUTH_API_ID\"; echo \"$KORVANA_AUTH_API_HASH\";"
               " echo \"$KORVANA_AUTH_PHONE\"; } > " +
                   record.string() + ".tmp && /bin/mv " + record.string() + ".tmp " + record.string() + "\n");
    std::string path = bin_.string();
    std::string display = ":99";
    ScopedVar p("PATH", &path), d("DISPLAY", &display), w("WAYLAND_DISPLAY", nullptr);

    const fs::path installed = root_ / "usr" / "bin";
    struct Case {
        const char* name;
        fs::path helper;
        fs::path working_dir;
    };
    const Case cases[] = {
        {"beside the shipped files", where_.project_root / "_auth_single", where_.project_root},
        {"beside the installed program", installed / "_auth_single", where_.data_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(where_.project_root / "_auth_single");
        fs::remove(record);
        executable(c.helper, "#!/bin/sh\n");
        auto where = where_;
        where.program_dir = installed;

        auto r = telegram::launch_telegram_authorization(where);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.message, "Открылось окно авторизации Telegram");

        for (int i = 0; i < 200 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(read_file(record), fs::canonical(c.working_dir).string() + "\n-e\n" + c.helper.string() +
                                         "\nsession_account_1\nenv:\n12345\nabcdef\n+79123456789\n");
        // The launcher's own process keeps no copy of them.
        EXPECT_EQ(std::getenv("KORVANA_AUTH_API_HASH"), nullptr);
    }
}

TEST_F(Launch, FailuresBeforeAnythingStarts) {
    // The inner try checks the text and rethrows, so EXPECT_THROW still sees the exception. The
    // helper is missing at this point too, which shows that credentials are checked first.
    EXPECT_THROW(
        {
            try {
                telegram::launch_telegram_authorization(where_);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Сначала сохраните API ID, API Hash и номер телефона");
                throw;
            }
        },
        std::runtime_error);
    credentials();
    try {
        telegram::launch_telegram_authorization(where_);
        // Records a failure without throwing, so the catch below cannot swallow it.
        ADD_FAILURE() << "a missing helper must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Файл авторизации не найден");
    }
}

TEST_F(Launch, NoTerminalOrNoDisplayIsAPlainFailureRecord) {
    credentials();
    executable(where_.project_root / "_auth_single", "#!/bin/sh\n");
    std::string empty_path = bin_.string();
    std::string display = ":99";
    {
        // The bin directory is still empty, so no terminal can be found. The braces restore both
        // variables before the next part sets them again.
        ScopedVar p("PATH", &empty_path), d("DISPLAY", &display);
        auto r = telegram::launch_telegram_authorization(where_);
        EXPECT_FALSE(r.started);
        EXPECT_NE(r.message.find("Не удалось открыть окно терминала"), std::string::npos);
    }
    executable(bin_ / "xterm", "#!/bin/sh\n");
    // Now a terminal exists, and both display variables are unset so that only the lack of a
    // display can cause the failure.
    ScopedVar p("PATH", &empty_path), d("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(telegram::launch_telegram_authorization(where_).started);
}

}  // namespace
#endif
