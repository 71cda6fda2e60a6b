// The health of the user's Telegram account as this system knows it, read
// offline from the session file: how old the session is and on which data
// centre, the last flood wait of every method, today's username resolutions
// against a conservative budget, the free post searches left, and plain
// advice when something is near a limit. The settings page shows it and
// `korvana --account-health` prints it.
//
// Never connects and never creates a session file. Synchronous; safe from
// any thread (each call opens the file on its own).
#pragma once

#include "app/environment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telegram {

struct MethodHealth {
    std::string method;    // TL name
    std::string activity;  // what it does for the user ("поиск каналов")
    int last_wait = 0;     // seconds of the last FLOOD_WAIT
    std::string last_at;   // local "YYYY-MM-DD HH:MM" of it
    long long left = 0;    // seconds the method is still held off, 0 when free
    double pause = 0;      // seconds the method is slowed down by
};

struct AccountHealth {
    bool session_valid = false;
    std::string session_name;
    int data_centre = 0;
    std::optional<long long> session_days;  // since the session was first used here
    std::vector<MethodHealth> methods;      // those that ever met a flood wait
    int resolutions_today = 0;
    int resolution_budget = 0;
    std::optional<int> post_searches_left;  // as Telegram last reported
    std::optional<int> post_searches_daily;
    std::string post_searches_refill;  // local "YYYY-MM-DD HH:MM", empty when not reported
    std::vector<std::string> advice;   // never empty
};

// The primary account's session (session_account_1).
AccountHealth account_health(const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
