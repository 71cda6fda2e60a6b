// A clean place for tests that read or write the AI settings: a temporary
// data directory and working directory, and no AI variables or endpoint
// overrides inherited from the environment the tests were started in.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace scoring::testing {

class ScopedAiEnvironment {
  public:
    ScopedAiEnvironment();
    ~ScopedAiEnvironment();
    ScopedAiEnvironment(const ScopedAiEnvironment&) = delete;
    ScopedAiEnvironment& operator=(const ScopedAiEnvironment&) = delete;

    void set(const std::string& key, const std::string& value);
    const std::filesystem::path& dir() const { return dir_; }
    std::string env_file_text() const;  // the data directory's .env

  private:
    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
    std::map<std::string, std::string> saved_;
};

}  // namespace scoring::testing
