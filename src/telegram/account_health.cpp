#include "telegram/account_health.h"

#include "base/log.h"
#include "base/time.h"
#include "mtproto/flood_memory.h"
#include "mtproto/session_file/session_file.h"
#include "telegram/flood_texts.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include <algorithm>
#include <chrono>

namespace telegram {

namespace {

// Advice starts this close to the budget: a share, not a count, so that a
// lower budget warns as early.
constexpr double RESOLUTIONS_NEAR_BUDGET = 0.8;

std::string minutes_text(std::int64_t unix_seconds) {
    return base::format_local_seconds(
               std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)))
        .substr(0, 16);
}

}  // namespace

AccountHealth account_health(const app::EnvLocations& where) {
    AccountHealth h;
    h.session_name = PRIMARY_SESSION;
    h.resolution_budget = mtproto::RESOLUTION_DAILY_BUDGET;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
    h.session_valid = is_session_valid(PRIMARY_SESSION, where);
    if (!h.session_valid) {
        h.advice.push_back("Telegram-аккаунт не подключён: состояние появится после входа");
        return h;
    }
    mtproto::StoredSession session;
    mtproto::AccountLimits limits;
    try {
        mtproto::SessionFile file(session_file_path(PRIMARY_SESSION, where));
        session = file.load_session();
        limits = file.load_limits();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось прочитать состояние Telegram-аккаунта: {}", e.what());
        h.advice.push_back("Не удалось прочитать файл сессии Telegram");
        return h;
    }
    h.data_centre = session.home_dc;
    if (limits.first_seen > 0) h.session_days = std::max<std::int64_t>(0, (now - limits.first_seen) / 86400);
    for (const auto& [method, m] : limits.methods) {
        if (m.last_at == 0) continue;
        MethodHealth row;
        row.method = method;
        row.activity = method_activity(method);
        row.last_wait = m.last_wait;
        row.last_at = minutes_text(m.last_at);
        row.left = std::max<std::int64_t>(0, m.until - now);
        row.pause = m.pause;
        h.methods.push_back(row);
        if (row.left > 0)
            h.advice.push_back("Telegram ограничил " + row.activity + " ещё на " +
                               wait_duration_text(std::chrono::seconds(row.left)) +
                               ": поиск подождёт или пропустит этот шаг");
        else if (static_cast<int>(m.short_waits.size()) >= 2)
            h.advice.push_back("Telegram замедляет " + row.activity + ": сделайте перерыв между поисками");
    }
    h.resolutions_today = limits.resolutions_on(mtproto::local_day(now));
    if (h.resolutions_today >= static_cast<int>(RESOLUTIONS_NEAR_BUDGET * h.resolution_budget))
        h.advice.push_back("Сегодня уже " + std::to_string(h.resolutions_today) +
                           " поисков каналов по имени из " + std::to_string(h.resolution_budget) +
                           ": новые поиски лучше начать завтра");
    if (limits.post_search) {
        const auto& q = *limits.post_search;
        const bool refilled = q.wait_till > 0 && q.wait_till <= now;
        h.post_searches_daily = q.total_daily;
        h.post_searches_left = refilled ? q.total_daily : q.remains;
        if (q.wait_till > 0 && !refilled) h.post_searches_refill = minutes_text(q.wait_till);
        if (q.exhausted(now))
            h.advice.push_back("Бесплатные поиски по хэштегам закончились" +
                               (h.post_searches_refill.empty() ? std::string(" на сегодня")
                                                               : " до " + h.post_searches_refill) +
                               ": поиск обойдётся без них");
    }
    if (h.advice.empty()) h.advice.push_back("Аккаунт далеко от ограничений Telegram");
    return h;
}

}  // namespace telegram
