#include "store/support/temp_db.h"
#include "base/process.h"

#include <atomic>

namespace testing_store {

std::filesystem::path make_temp_dir(const std::string& tag) {
    static std::atomic<int> n{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
    for (auto& c : name)
        if (c == '/') c = '_';
    auto dir = std::filesystem::temp_directory_path() /
               ("zk_" + tag + "_" + std::to_string(base::current_process_id()) + "_" + std::to_string(n++) +
                "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void TempDb::SetUp() {
    dir_ = make_temp_dir("store");
    db_file_ = dir_ / "korvana.db";
    store::init_db(db_file_);
}

void TempDb::TearDown() {
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace testing_store
