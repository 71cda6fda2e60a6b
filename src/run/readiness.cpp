#include "run/readiness.h"

#include "app/app_paths.h"
#include "app/keywords.h"
#include "telegram/telegram_account.h"
#include "telegram/telegram_proxy.h"

#include <exception>

namespace run {

Readiness readiness(const app::EnvLocations& where) {
    // Must come before the items are gathered: the proxy item appears only with TELEGRAM_PROXY
    // set, which this file may supply.
    app::load_env_file(where.project_root / ".env", false);

    bool has_keywords = false;
    try {
        has_keywords = !app::get_keywords().empty();
    } catch (const std::exception&) {
        // A missing or unreadable chats.yaml simply means no keywords yet.
    }

    Readiness r;
    r.items.push_back({"Ключевые слова", has_keywords, false,
                       has_keywords ? "Ключевые слова заданы" : "Добавь хотя бы одно ключевое слово"});
    r.items.push_back(telegram::telegram_readiness_item(where));
    // Only with TELEGRAM_PROXY set: a proxy that fails blocks Telegram too.
    if (auto proxy = telegram::proxy_readiness_item(where)) r.items.push_back(std::move(*proxy));
    // Items that are not required can't block a start: with no keywords but every required item
    // fine, the keywords item shows as failed while ok stays true.
    r.ok = true;
    for (const auto& item : r.items)
        if (item.required && !item.ok) r.ok = false;
    r.message = r.ok ? READY_MESSAGE : SETUP_MESSAGE;
    return r;
}

}  // namespace run
