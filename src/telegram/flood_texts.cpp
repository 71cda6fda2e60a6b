#include "telegram/flood_texts.h"

#include "app/config_files.h"
#include "app/events.h"
#include "base/log.h"
#include "mtproto/async.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"

#include <cmath>

namespace telegram {

std::string wait_duration_text(std::chrono::seconds wait) {
    const long long s = std::max<long long>(0, wait.count());
    if (s < 60) return std::to_string(s) + " с";
    const long long minutes = (s + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " мин";
    const long long h = minutes / 60, m = minutes % 60;
    return m == 0 ? std::to_string(h) + " ч" : std::to_string(h) + " ч " + std::to_string(m) + " мин";
}

std::string method_activity(std::string_view method) {
    struct Name {
        std::string_view method;
        const char* activity;
    };
    static constexpr Name NAMES[] = {
        {"contacts.search", "поиск каналов"},
        {"contacts.resolveUsername", "поиск каналов по имени"},
        {"channels.searchPosts", "поиск постов по хэштегам"},
        {"channels.getFullChannel", "чтение описаний каналов"},
        {"channels.getMessages", "чтение закреплённых постов"},
        {"messages.getHistory", "чтение постов каналов"},
        {"messages.getReplies", "чтение комментариев"},
        {"help.getConfig", "подключение"},
        {"users.getUsers", "подключение"},
        {"updates.getState", "подключение"},
    };
    for (const auto& n : NAMES)
        if (n.method == method) return n.activity;
    return "запросы " + std::string(method);
}

std::string too_long_wait_text(const mtproto::FloodWaitTooLong& wait, std::string_view skipped) {
    return "Telegram просит подождать " + wait_duration_text(wait.wait()) + " — дольше предела ожидания " +
           wait_duration_text(wait.ceiling()) + ": " + std::string(skipped);
}

std::string slowdown_text(const mtproto::FloodNotice& notice) {
    const long long pause = std::llround(notice.pause);
    return "Telegram начал ограничивать " + method_activity(notice.method) + ": замедляем запросы, пауза " +
           std::to_string(pause) + " с";
}

void apply_flood_wait_ceiling(const base::Json& config) {
    std::chrono::seconds ceiling = mtproto::DEFAULT_FLOOD_WAIT_CEILING;
    const auto v = app::config_scalar(config, std::string("telegram.") + FLOOD_WAIT_CEILING_KEY);
    if (v.given()) {
        if (v.kind == app::ConfigScalar::Kind::Integer && v.integer >= 1) {
            ceiling = std::chrono::seconds(v.integer);
        } else {
            ZK_LOG_WARN("telegram.{} должен быть целым числом секунд больше 0; берём {} с",
                        FLOOD_WAIT_CEILING_KEY, ceiling.count());
        }
    }
    mtproto::set_flood_wait_ceiling(ceiling);
}

void report_floods(mtproto::Client& client) {
    client.on_flood([](const mtproto::FloodNotice& n) {
        ZK_LOG_WARN(
            "Telegram: FLOOD_WAIT_{} на {}, коротких ожиданий за 15 мин: {}, пауза перед запросом {:.1f} с",
            n.wait.count(), n.method, n.short_waits, n.pause);
        if (!n.early_warning) return;
        app::emit(slowdown_text(n),
                  app::AccountFloodSlowdown{n.method, n.wait.count(), n.short_waits, n.pause});
    });
}

}  // namespace telegram
