// A clean place for a page test: temporary data and working directories
// (KORVANA_DATA_DIR and the current directory point there, the data directory
// seeded with the shipped defaults), no account or AI variables inherited from
// the environment the tests were started in, and no cached checks.
#pragma once

#include "app/environment.h"

#include <filesystem>
#include <map>
#include <string>

namespace desktop_test {

class DesktopEnv {
  public:
    DesktopEnv();
    ~DesktopEnv();
    DesktopEnv(const DesktopEnv&) = delete;
    DesktopEnv& operator=(const DesktopEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path work_dir() const { return root_ / "work"; }
    app::EnvLocations where() const;

    static std::string read(const std::filesystem::path& file);
    static void write(const std::filesystem::path& file, const std::string& text);
    // A session file as the client leaves it; no user: not signed in.
    static void write_session(const std::filesystem::path& file, bool signed_in);

  private:
    std::filesystem::path root_;
    std::filesystem::path old_cwd_;
    std::map<std::string, std::string> saved_;
};

}  // namespace desktop_test
