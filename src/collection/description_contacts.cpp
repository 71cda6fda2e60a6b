#include "collection/description_contacts.h"

#include "app/events.h"
#include "base/async_errors.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/task_group.h"
#include "base/text.h"
#include "collection/channel_peer.h"
#include "collection/collection_events.h"
#include "collection/parser_posts.h"
#include "mtproto/async.h"
#include "mtproto/crypto/hash.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "store/channel_selection.h"
#include "store/records.h"
#include "store/run_resume.h"
#include "store/source_outcomes.h"
#include "telegram/flood_texts.h"

#include <charconv>

namespace collection {

namespace {

constexpr std::size_t MESSAGE_TEXT_CHARS = 500;
constexpr std::size_t MIN_USERNAME_CHARS = 5;

bool latin_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool username_char(char c) {
    return latin_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// Characters of an e-mail address's local part: an "@" right after one is the
// address's, not a mention ("hello@gmail.com" names nobody called gmail).
bool mail_local_char(char c) {
    return username_char(c) || c == '.' || c == '-' || c == '+' || c == '%';
}

// Telegram bot usernames end in "bot" in any letter case, hence the lowering before the test.
bool is_bot_name(const std::string& name) {
    return base::ends_with(base::to_lower(name), "bot");
}

app::ChannelAdmins channel_details(app::AdminsOutcome status, const store::Chat& channel, std::int64_t leads,
                                   bool contacts_found = false) {
    app::ChannelAdmins r;
    r.status = status;
    r.source = channel_title(channel);
    r.username = channel_username(channel);
    r.leads = leads;
    r.contacts_found = contacts_found;
    return r;
}

store::LeadFields contact_lead(const std::string& username, const store::Chat& channel,
                               const std::string& about, std::optional<std::int64_t> run_id) {
    const std::string title = channel_title(channel);
    store::LeadFields lead;
    lead.telegram_user_id = username_to_id(username);
    lead.username = username;
    lead.full_name = "";
    lead.chat_id = channel.id;
    lead.source = store::SOURCE_CHANNEL_ADMIN;
    lead.message_text = about.empty() ? "Канал: " + title : base::cut(about, MESSAGE_TEXT_CHARS);
    lead.message_context = channel_context(title);
    lead.run_id = run_id;
    return lead;
}

mtproto::FloodWaitReport wait_report(const store::Chat& channel) {
    return [channel](std::chrono::seconds n) {
        const std::string title = channel_title(channel);
        ZK_LOG_WARN("FloodWait «{}»: ждём {}с", title, n.count());
        auto d = channel_details(app::AdminsOutcome::Wait, channel, 0);
        d.waitSeconds = n.count();
        app::emit("Telegram просит подождать для «" + title + "»", std::move(d));
    };
}

// The pinned post met a wait or a time limit after the description was read:
// the description's contacts are kept, the wait is obeyed like any other.
asio::awaitable<void> obey_pinned_wait(const mtproto::ChatInfo& info, const store::Chat& channel) {
    if (!info.pinned_failure) co_return;
    const std::string title = channel_title(channel);
    try {
        if (co_await mtproto::obey_flood_wait(info.pinned_failure, base::Seconds(FLOOD_WAIT_MARGIN_SECONDS),
                                              wait_report(channel)))
            co_return;
    } catch (const mtproto::FloodWaitTooLong& e) {
        ZK_LOG_WARN("{}", telegram::too_long_wait_text(e, "закреплённый пост «" + title + "» не читаем"));
        co_return;
    }
    ZK_LOG_WARN("Закреплённый пост «{}» не прочитан: {}", title, error_text(info.pinned_failure));
}

// Keeps the order of the list. Moving elements out does not shrink it, so the difference in sizes
// still counts the dropped ones: 10 given and 7 kept make 3.
std::vector<store::Chat> without_parsed(std::vector<store::Chat> list, std::size_t& dropped) {
    const auto parsed = store::get_parsed_admin_chat_ids();
    std::vector<store::Chat> out;
    for (auto& c : list) {
        if (!parsed.count(c.id)) out.push_back(std::move(c));
    }
    dropped = list.size() - out.size();
    return out;
}

// What the lookup of one channel gave, for the sources view of a run that
// reads no comments of it.
struct DescriptionOutcome {
    store::SourceReason reason = store::SourceReason::DescriptionOnly;
    std::int64_t leads = 0;
};

// A failed lookup in the words the comments' reading uses.
store::SourceReason failure_reason(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const base::TimeoutError&) {
        return store::SourceReason::TimedOut;
    } catch (const mtproto::RpcError& rpc) {
        const auto& n = rpc.name();
        if (n == "PEER_ID_INVALID" || n == "CHANNEL_INVALID" || n == "CHANNEL_PRIVATE" ||
            n == "USERNAME_NOT_OCCUPIED" || n == "USERNAME_INVALID")
            return store::SourceReason::Unavailable;
    } catch (...) {
    }
    return store::SourceReason::Failed;
}

asio::awaitable<DescriptionOutcome> read_description(mtproto::ApiCaller* client, const store::Chat& channel,
                                                     std::optional<std::int64_t> run_id,
                                                     std::int64_t* pass_leads) {
    const std::string title = channel_title(channel);
    app::emit("Проверяем описание «" + title + "»", channel_details(app::AdminsOutcome::Started, channel, 0));
    co_await base::pause(base::Seconds(base::pacer().uniform(LOOKUP_PAUSE.min_s, LOOKUP_PAUSE.max_s)));

    mtproto::ChatInfo info;
    std::exception_ptr failure;
    try {
        info = co_await mtproto::lookup_chat(*client, channel_lookup_ref(*client, channel));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (base::is_cancellation(failure)) base::rethrow_failure(failure);
        std::optional<mtproto::FloodWaitTooLong> too_long;
        try {
            if (co_await mtproto::obey_flood_wait(failure, base::Seconds(FLOOD_WAIT_MARGIN_SECONDS),
                                                  wait_report(channel))) {
                co_return DescriptionOutcome{store::SourceReason::FloodWait};
            }
        } catch (const mtproto::FloodWaitTooLong& e) {
            too_long.emplace(e);
        }
        if (too_long) {
            const std::string text =
                telegram::too_long_wait_text(*too_long, "описание «" + title + "» пропускаем");
            ZK_LOG_WARN("{}", text);
            auto d = channel_details(app::AdminsOutcome::WaitTooLong, channel, 0);
            d.waitSeconds = too_long->wait().count();
            d.ceilingSeconds = too_long->ceiling().count();
            app::emit(text, std::move(d));
            co_return DescriptionOutcome{store::SourceReason::FloodWait};
        }
        ZK_LOG_WARN("Не удалось получить инфо «{}»: {}", title, error_text(failure));
        app::emit("Не удалось прочитать описание «" + title + "»",
                  channel_details(app::AdminsOutcome::Error, channel, 0));
        co_return DescriptionOutcome{failure_reason(failure)};
    }

    const std::string about = base::valid_utf8(info.about);
    std::string text = about;
    if (info.pinned_msg_id) text += " " + base::valid_utf8(info.pinned_text);
    auto contacts = extract_contacts(text);
    if (contacts.size() > MAX_CONTACTS_PER_DESCRIPTION) {
        const auto found = contacts.size();
        contacts.resize(MAX_CONTACTS_PER_DESCRIPTION);
        ZK_LOG_WARN("В описании «{}» {} контактов, берём первые {}", title, found,
                    MAX_CONTACTS_PER_DESCRIPTION);
        auto d = channel_details(app::AdminsOutcome::ContactsCapped, channel, 0);
        d.found = static_cast<std::int64_t>(found);
        d.taken = static_cast<std::int64_t>(MAX_CONTACTS_PER_DESCRIPTION);
        app::emit("В описании «" + title + "» слишком много контактов (" + std::to_string(found) +
                      "): берём первые " + std::to_string(MAX_CONTACTS_PER_DESCRIPTION),
                  std::move(d));
    }
    if (contacts.empty()) {
        app::emit("В описании «" + title + "» контактов не найдено",
                  channel_details(app::AdminsOutcome::Finished, channel, 0));
        co_await obey_pinned_wait(info, channel);
        co_return DescriptionOutcome{};
    }
    std::int64_t leads = 0;
    for (const auto& username : contacts) {
        if (store::create_lead(contact_lead(username, channel, about, run_id))) {
            ++leads;
            ++*pass_leads;
            ZK_LOG_INFO("Найден @{} из «{}»", username, title);
        }
    }
    app::emit("«" + title + "»: контактов из описания " + std::to_string(leads),
              channel_details(app::AdminsOutcome::Finished, channel, leads, true));
    co_await obey_pinned_wait(info, channel);
    co_return DescriptionOutcome{store::SourceReason::DescriptionOnly, leads};
}

// The run remembers the channels it has read, so that a continued run reads
// only the others; a cancelled lookup was not a read.
asio::awaitable<void> channel_task(mtproto::ApiCaller* client, store::Chat channel,
                                   std::optional<std::int64_t> run_id, std::int64_t* pass_leads) {
    const DescriptionOutcome outcome = co_await read_description(client, channel, run_id, pass_leads);
    if (!run_id) co_return;
    store::mark_description_checked(*run_id, channel.id);
    // A channel whose comments the run read keeps that record.
    store::SourceOutcomeRecord r = store::source_outcome_of(*run_id, channel, outcome.reason);
    r.leads = outcome.leads;
    r.only_if_new = true;
    store::record_source_outcome(r);
}

}  // namespace

std::int64_t username_to_id(std::string_view username) {
    // Lowering first gives "Anna_K" and "anna_k" the same id. The ids are stored with the leads,
    // so changing this derivation would give known contacts new ids.
    const std::string digest = mtproto::crypto::sha256(base::to_lower(username));
    // 15 hex digits are the first 7.5 bytes: 60 bits.
    std::uint64_t v = 0;
    // The bytes are read most significant first: 12 34 56 78 9a bc de f0 gives 0x123456789abcdef
    // after the shift. The cast to unsigned char matters where char is signed, since a byte from
    // 0x80 up would otherwise extend its sign over the bytes already read. The result is below
    // 2^60 and so never negative.
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
    return static_cast<std::int64_t>(v >> 4);
}

std::vector<std::string> extract_contacts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '@' || i + 1 >= text.size() || !latin_letter(text[i + 1]) ||
            (i > 0 && mail_local_char(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && username_char(text[end])) ++end;
        std::string name(text.substr(i + 1, end - i - 1));
        if (name.size() >= MIN_USERNAME_CHARS) {
            if (!is_bot_name(name) && std::find(out.begin(), out.end(), name) == out.end())
                out.push_back(name);
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

asio::awaitable<std::int64_t> parse_channel_admins(mtproto::ApiCaller& client,
                                                   std::optional<std::vector<store::Chat>> channels,
                                                   std::optional<std::int64_t> run_id,
                                                   const std::atomic<bool>* finish_early) {
    std::vector<store::Chat> list;
    if (channels) {
        list = std::move(*channels);
    } else {
        list = active_channels();
        if (list.empty()) {
            ZK_LOG_INFO("Нет каналов в базе для парсинга контактов");
            co_return 0;
        }
        std::size_t dropped = 0;
        list = without_parsed(std::move(list), dropped);
        if (dropped > 0) ZK_LOG_INFO("Пропущено {} каналов (уже обработаны ранее)", dropped);
    }
    if (list.empty()) {
        ZK_LOG_INFO("Все каналы уже обработаны — нечего делать");
        app::emit(app::Stage::Collect, "Описания каналов уже проверены");
        co_return 0;
    }
    const std::size_t n = list.size();
    app::emit("Проверяем описания " + std::to_string(n) + " каналов",
              app::AdminsBatchStarted{static_cast<std::int64_t>(n)});

    std::int64_t leads = 0;
    for (std::size_t begin = 0; begin < n; begin += CHANNEL_GROUP_SIZE) {
        if (finish_early && finish_early->load()) {
            ZK_LOG_INFO("Проверка описаний завершена досрочно: {}/{} каналов", begin, n);
            break;
        }
        const std::size_t end = std::min(begin + CHANNEL_GROUP_SIZE, n);
        std::vector<asio::awaitable<void>> tasks;
        for (std::size_t i = begin; i < end; ++i)
            tasks.push_back(channel_task(&client, list[i], run_id, &leads));
        // A store failure ends the pass at once; the rest of its group is
        // cancelled rather than left running behind the caller's back.
        auto failures = co_await base::run_together(std::move(tasks), true);
        for (const auto& f : failures) {
            if (f && !base::is_cancellation(f)) std::rethrow_exception(f);
        }
        for (const auto& f : failures) {
            if (f) std::rethrow_exception(f);
        }
        ZK_LOG_INFO("Обработано {}/{} каналов | найдено: {}", end, n, leads);
        app::emit(
            "Описания каналов: обработано " + std::to_string(end) + "/" + std::to_string(n) + ", найдено " +
                std::to_string(leads),
            app::AdminsBatchProgress{static_cast<std::int64_t>(end), static_cast<std::int64_t>(n), leads});
        if (end < n && !(finish_early && finish_early->load()))
            co_await base::pause(base::Seconds(base::pacer().uniform(GROUP_PAUSE.min_s, GROUP_PAUSE.max_s)));
    }
    ZK_LOG_INFO("=== Парсинг контактов завершён. Добавлено: {} ===", leads);
    app::emit("Проверка описаний завершена. Контактов найдено: " + std::to_string(leads),
              app::AdminsBatchFinished{leads});
    co_return leads;
}

asio::awaitable<std::int64_t> run_parse_admins_readonly(mtproto::ApiCaller& client,
                                                        std::optional<std::int64_t> run_id,
                                                        std::optional<std::vector<store::Chat>> channels,
                                                        std::optional<std::int64_t> max_channels,
                                                        const std::atomic<bool>* finish_early) {
    std::vector<store::Chat> list =
        channels ? std::move(*channels) : store::select_active_channels(max_channels);
    if (list.empty()) {
        ZK_LOG_WARN("Нет каналов для парсинга админов");
        co_return 0;
    }
    if (!run_id) {
        std::size_t dropped = 0;
        list = without_parsed(std::move(list), dropped);
    }
    if (list.empty()) {
        ZK_LOG_INFO("Все каналы уже обработаны (парсинг админов)");
        co_return 0;
    }
    ZK_LOG_INFO("Парсинг админов: {} каналов", list.size());
    co_return co_await parse_channel_admins(client, std::move(list), run_id, finish_early);
}

}  // namespace collection
