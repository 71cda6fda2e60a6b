// Local wall-clock times as the database and the events write them, read
// from the pacer's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS.ffffff", local time: the stored form of every date-time.
std::string format_local(SystemTime t);
// "YYYY-MM-DD HH:MM:SS", local time, whole seconds.
std::string format_local_seconds(SystemTime t);
// "YYYY-MM-DDTHH:MM:SS", local time: the form events carry.
std::string format_iso_seconds(SystemTime t);

// "YYYY-MM-DD HH:MM:SS", UTC, whole seconds: SQLite's own datetime() form.
std::string format_utc_seconds(SystemTime t);

// The one clock: the pacer's now(), so that a test on virtual time stores
// virtual times.
SystemTime now();

std::string now_local();          // format_local(now)
std::string now_local_seconds();  // format_local_seconds(now)
std::string now_iso_seconds();    // format_iso_seconds(now)

// Reads the stored forms: with or without the fraction (1 to 6 digits), with a
// blank or a "T" between date and time. Anything else gives nothing.
std::optional<SystemTime> parse_local(std::string_view s);

// A stored form as microseconds on a naive calendar line: differences are
// wall-clock differences, and nothing consults the time zone database (mktime
// stats it on every call, which dominates big lists).
std::optional<std::int64_t> parse_wall_time(std::string_view s);

}  // namespace base
