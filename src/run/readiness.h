// Whether a search may be started, and what is still to be set up: the
// keyword list and the Telegram account.
//
// Thread-safety: may be called from any thread; keeps no state. Never throws
// on its own account: a missing keyword file or Telegram setting shows as an
// item that is not ok.
#pragma once

#include "app/environment.h"
#include "app/readiness_item.h"

#include <string>
#include <vector>

namespace run {

using ReadinessItem = app::ReadinessItem;

struct Readiness {
    bool ok = false;  // no required item fails
    std::vector<ReadinessItem> items;
    std::string message;
};

inline constexpr const char* READY_MESSAGE = "Можно запускать поиск";
inline constexpr const char* SETUP_MESSAGE = "Нужно завершить настройку";

// Loads the application root's .env without overriding set variables, then
// lists the keywords item (never required) and the Telegram item (required).
Readiness readiness(const app::EnvLocations& where = app::current_env_locations());

}  // namespace run
