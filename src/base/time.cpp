#include "base/time.h"

#include "base/local_time.h"
#include "base/pacer.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace base {
namespace {

std::string format(SystemTime t, char sep, bool micros) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    auto frac = duration_cast<microseconds>(t - secs).count();
    auto whole = system_clock::to_time_t(secs);
    // time_point_cast rounds toward zero, so a time before the epoch leaves a negative fraction.
    // For -0.25 s, whole is 0 and frac is -250000; borrowing a second gives whole -1 and frac
    // 750000.
    if (frac < 0) {
        frac += 1000000;
        whole -= 1;
    }
    const std::tm tm = local_tm(whole);
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micros) out += fmt::format(".{:06}", frac);
    return out;
}

// Reads exactly n digits at pos. Signs and blanks are refused, and out keeps its old value on
// failure.
bool read_int(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

std::string format_local(SystemTime t) {
    return format(t, ' ', true);
}
std::string format_local_seconds(SystemTime t) {
    return format(t, ' ', false);
}
std::string format_iso_seconds(SystemTime t) {
    return format(t, 'T', false);
}

std::string format_utc_seconds(SystemTime t) {
    const std::time_t whole =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    const std::tm tm = utc_tm(whole);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

SystemTime now() {
    return pacer().now();
}

std::string now_local() {
    return format_local(now());
}
std::string now_local_seconds() {
    return format_local_seconds(now());
}
std::string now_iso_seconds() {
    return format_iso_seconds(now());
}

std::optional<SystemTime> parse_local(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':')
        return std::nullopt;
    if (!read_int(s, 0, 4, y) || !read_int(s, 5, 2, mo) || !read_int(s, 8, 2, d) || !read_int(s, 11, 2, h) ||
        !read_int(s, 14, 2, mi) || !read_int(s, 17, 2, sec))
        return std::nullopt;
    long micros = 0;
    if (s.size() > 19) {
        if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
        // The first fraction digit is worth 100000 microseconds and each next one a tenth of that,
        // so ".5" gives 500000 and ".000001" gives 1. The length limit of 26 stops at six digits,
        // before scale would reach 0.
        long scale = 100000;
        for (std::size_t i = 20; i < s.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            micros += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    // No lower bound is needed for hour, minute and second, since read_int cannot yield a
    // negative. Second 60 is let through for leap seconds.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 makes mktime work out whether daylight saving applies on that date; 0 would read summer
    // times as standard time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime returns -1 on failure, but also for the second just before the epoch, which in local
    // time falls in 1969 or 1970 depending on the zone. In those years -1 is taken as a real time.
    if (t == static_cast<std::time_t>(-1) && !(y == 1969 || y == 1970)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
}

std::optional<std::int64_t> parse_wall_time(std::string_view s) {
    auto num = [&s](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) ||
        !num(14, 2, mi) || !num(17, 2, sec))
        return std::nullopt;
    std::int64_t micros = 0;
    if (s.size() > 19) {
        if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
        std::int64_t scale = 100000;
        for (std::size_t i = 20; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            micros += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    // "1970-01-02 00:00:01.5" has days = 1, so the sum is 86400000000 + 1000000 + 500000 =
    // 86401500000.
    return ((days * 24 + h) * 60 + mi) * 60 * 1000000LL + sec * 1000000LL + micros;
}

}  // namespace base
