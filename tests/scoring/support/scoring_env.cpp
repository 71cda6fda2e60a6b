#include "scoring/support/scoring_env.h"
#include "base/paths.h"
#include "base/process_env.h"

#include "scoring/ai_account.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace scoring::testing {
namespace {

const char* const KEYS[] = {"AI_PROVIDER",
                            "AI_API_KEY",
                            "AI_BASE_URL",
                            "AI_FOLDER_ID",
                            "AI_MODEL",
                            "OPENAI_API_KEY",
                            "KORVANA_DATA_DIR",
                            "KORVANA_AI_ORIGIN_GIGACHAT",
                            "KORVANA_AI_ORIGIN_YANDEX",
                            "KORVANA_GIGACHAT_OAUTH_ORIGIN"};

}  // namespace

ScopedAiEnvironment::ScopedAiEnvironment() {
    for (const char* k : KEYS) {
        if (const char* v = std::getenv(k)) saved_[k] = v;
        base::unset_process_env(k);
    }
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zentrik-ai-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "work");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(dir_ / "data"));
    reset_ai_caches();
}

ScopedAiEnvironment::~ScopedAiEnvironment() {
    reset_ai_caches();
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    for (const char* k : KEYS) base::unset_process_env(k);
    for (const auto& [k, v] : saved_) base::set_process_env(k.c_str(), v.c_str());
    std::filesystem::remove_all(dir_, ec);
}

void ScopedAiEnvironment::set(const std::string& key, const std::string& value) {
    base::set_process_env(key.c_str(), value.c_str());
}

std::string ScopedAiEnvironment::env_file_text() const {
    std::ifstream in(dir_ / "data" / ".env");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace scoring::testing
