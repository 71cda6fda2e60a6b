#include "desktop/live_events.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

namespace desktop {

namespace {

using app::ProcessEvent;
using base::Json;

const Json* field(const Json& details, std::string_view key) {
    if (!details.is_object()) return nullptr;
    const auto it = details.find(key);
    if (it == details.end() || it->is_null()) return nullptr;
    return &*it;
}

// The integer value of a detail; 0 when missing, empty or not a number.
std::int64_t num(const Json& details, std::string_view key) {
    const Json* value = field(details, key);
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) {
        const std::string text = base::trim(value->get_ref<const std::string&>());
        std::int64_t out = 0;
        const auto* begin = text.data();
        const auto* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(begin + (begin != end && *begin == '+' ? 1 : 0), end, out);
        return ec == std::errc() && ptr == end ? out : 0;
    }
    return 0;
}

// A detail as stored, as text; empty when missing.
std::string text(const Json& details, std::string_view key) {
    const Json* value = field(details, key);
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

// A detail shown inside a sentence: as stored, or 0 when missing.
std::string shown(const Json& details, std::string_view key) {
    std::string value = text(details, key);
    return value.empty() ? "0" : value;
}

std::string kind_of(const ProcessEvent& event) {
    return text(event.details, "kind");
}
std::string status_of(const ProcessEvent& event) {
    return text(event.details, "status");
}

std::int64_t unit_index(const Json& details) {
    const auto user = num(details, "userIndex");
    return user != 0 ? user : num(details, "index");
}
std::int64_t unit_total(const Json& details) {
    const auto user = num(details, "userTotal");
    return user != 0 ? user : num(details, "total");
}

bool digits(std::string_view s, std::size_t from, std::size_t n, int& out) {
    if (from + n > s.size()) return false;
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// An ISO date-time as the events and the database write it: a date, then
// optionally T or a blank, hours and minutes, seconds, a fraction and a zone.
std::optional<std::string> iso_clock(std::string_view s) {
    int year = 0, month = 0, day = 0;
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    if (s.size() == 10) return "00:00:00";
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (!digits(s, 11, 2, hour) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, minute) || hour > 23 ||
        minute > 59) {
        return std::nullopt;
    }
    std::size_t i = 16;
    if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, second) || second > 59) return std::nullopt;
        i += 3;
        if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
            const std::size_t start = ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            if (i == start) return std::nullopt;
        }
    }
    if (i < s.size()) {
        const std::string_view zone = s.substr(i);
        int zh = 0, zm = 0;
        const bool utc = zone == "Z";
        const bool offset =
            (zone[0] == '+' || zone[0] == '-') &&
            ((zone.size() == 6 && digits(zone, 1, 2, zh) && zone[3] == ':' && digits(zone, 4, 2, zm)) ||
             (zone.size() == 5 && digits(zone, 1, 2, zh) && digits(zone, 3, 2, zm)));
        if (!utc && !offset) return std::nullopt;
    }
    char out[9];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d", hour, minute, second);
    return std::string(out);
}

bool is_channel_finished_status(std::string_view status) {
    return status == "wait" || status == "error" || status == "private" || status == "finished" ||
           status == "unavailable" || status == "wait_too_long";
}

std::string join_dot(const std::string& a, const std::string& b) {
    return a + " · " + b;
}

}  // namespace

bool is_process_event(const ProcessEvent& event) {
    static const std::set<std::string, std::less<>> stages{"Управление", "Подключение", "Сбор",   "Канал",
                                                           "Поиск",      "Готово",      "Ошибка", "Проверка"};
    return stages.count(event.stage) > 0 || !kind_of(event).empty();
}

std::vector<ProcessEvent> compact_process_events(const std::vector<ProcessEvent>& events) {
    using ChannelKey = std::tuple<std::string, std::string, std::string>;
    std::set<ChannelKey> finished_channels;
    std::set<std::string> finished_keywords;
    std::vector<bool> keep(events.size(), true);
    for (std::size_t i = events.size(); i-- > 0;) {
        const auto& event = events[i];
        const auto& details = event.details;
        const std::string kind = kind_of(event);
        const std::string status = status_of(event);
        if (event.stage == "Канал") {
            ChannelKey key{kind, text(details, "source"), text(details, "username")};
            if (status == "started") {
                if (finished_channels.count(key)) keep[i] = false;
            } else if (is_channel_finished_status(status)) {
                finished_channels.insert(std::move(key));
            }
        } else if (kind == "source_search") {
            const std::string keyword = text(details, "keyword");
            if (status == "pause") {
                keep[i] = false;
            } else if (status == "keyword_finished" && num(details, "found") <= 0) {
                keep[i] = false;
            } else if (status == "keyword_started" && finished_keywords.count(keyword)) {
                keep[i] = false;
            } else if (status == "keyword_finished" && !keyword.empty()) {
                finished_keywords.insert(keyword);
            }
        }
    }
    std::vector<ProcessEvent> out;
    out.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (keep[i]) out.push_back(events[i]);
    }
    return out;
}

std::string readable_event(const ProcessEvent& event) {
    if (event.message.find("Traceback") != std::string::npos)
        return "Процесс остановился. Подробности скрыты.";
    if (event.message.find("Telegram says") != std::string::npos)
        return "Telegram вернул ошибку подключения.";
    return event.message;
}

std::string event_time(std::string_view value) {
    if (value.empty()) return "--:--:--";
    if (auto clock = iso_clock(value)) return *clock;
    return base::cut(value, 8);
}

std::string channel_comments_result(const Json& details, const ProcessEvent& event) {
    const std::string status = text(details, "status");
    if (status == "started") return "проверяем комментарии";
    if (status == "stopped") return "проверка остановлена";
    if (status == "error" || status == "private" || status == "unavailable" || status == "wait_too_long")
        return readable_event(event);
    if (status == "planned") {
        const auto limit = num(details, "limit");
        const auto available = num(details, "available");
        const auto total = num(details, "total");
        if (limit != 0 && available > total) {
            return "в работу взято " + shown(details, "total") + " из " + shown(details, "available") +
                   " каналов по этим словам, лимит запуска " + shown(details, "limit");
        }
        if (limit != 0 && available < limit) {
            return "по этим словам доступно " + shown(details, "total") + " из лимита " +
                   shown(details, "limit") + ", чужие ниши не добавляем";
        }
        return "в работу взято " + shown(details, "total") + " каналов";
    }
    if (status == "target") {
        if (num(details, "qualificationLimit") != 0) {
            return "цель сбора: до " + shown(details, "target") + " кандидатов, затем отбор лучших " +
                   shown(details, "qualificationLimit");
        }
        return "цель сбора: до " + shown(details, "target") + " кандидатов";
    }
    if (status == "batch_planned") {
        if (num(details, "batch") == 0 || num(details, "batches") == 0) {
            return "берем следующую пачку каналов, всего в работе " + shown(details, "total");
        }
        return "пачка каналов " + shown(details, "batch") + "/" + shown(details, "batches") +
               ", всего в работе " + shown(details, "total");
    }
    if (status == "target_progress") {
        if (num(details, "target") != 0) {
            return "собрано " + shown(details, "contacts") + " из " + shown(details, "target") +
                   " кандидатов для отбора";
        }
        return "собрано контактов: " + shown(details, "contacts");
    }
    if (status == "target_reached") {
        const std::string head =
            "кандидатов достаточно: " + shown(details, "contacts") + "/" + shown(details, "target") + ", ";
        if (num(details, "qualificationLimit") != 0) {
            return head + "проверим лучшие " + shown(details, "qualificationLimit");
        }
        return head + "переходим к проверке";
    }
    if (status == "batch_started") return "каналов к проверке: " + shown(details, "total");
    std::string out =
        "комментариев: " + shown(details, "comments") + ", контактов: " + shown(details, "leads");
    if (num(details, "errors") > 0) out += ", ошибок: " + shown(details, "errors");
    return out;
}

std::string channel_admins_result(const Json& details, const ProcessEvent& event) {
    const std::string status = text(details, "status");
    if (status == "started") return "проверяем описание";
    if (status == "wait" || status == "error" || status == "wait_too_long") return readable_event(event);
    if (status == "batch_started") return "каналов к проверке: " + shown(details, "total");
    if (status == "batch_progress" && field(details, "done") && field(details, "total")) {
        return "обработано " + shown(details, "done") + "/" + shown(details, "total") +
               ", контактов: " + shown(details, "leads");
    }
    return "контактов: " + shown(details, "leads");
}

std::string source_search_result(const Json& details, const ProcessEvent& event) {
    const std::string status = text(details, "status");
    const auto index = unit_index(details);
    const auto total = unit_total(details);
    const std::string prefix =
        index != 0 && total != 0 ? std::to_string(index) + "/" + std::to_string(total) : std::string();
    if (status == "limit" && num(details, "totalLimit") > 0) {
        return "ищем новые каналы, лимит запуска " + shown(details, "totalLimit");
    }
    if (status == "expanded") {
        if (num(details, "userKeywords") == 0) return "подготовили расширенный поиск";
        return "подготовили поиск по " + shown(details, "userKeywords") + " словам";
    }
    if (status == "keyword_started") return "направление " + prefix + ": проверяем";
    if (status == "keyword_finished") {
        return "направление " + prefix + ": оставили " + shown(details, "found") + " каналов для отбора";
    }
    if (status == "candidate_limit_reached") {
        if (num(details, "totalLimit") == 0) return "подготовили достаточно вариантов, переходим к отбору";
        return "подготовили " + shown(details, "foundTotal") + "/" + shown(details, "totalLimit") +
               " вариантов, переходим к отбору";
    }
    if (status == "selected") {
        const std::string head =
            "выбрано " + shown(details, "selected") + " из " + shown(details, "candidates") + " кандидатов";
        if (num(details, "totalLimit") == 0) return head;
        return head + ", лимит запуска " + shown(details, "totalLimit");
    }
    if (status == "pause") return "пауза " + shown(details, "delay") + "с перед следующим словом";
    if (status == "hashtag_timeout") {
        if (num(details, "timeoutSeconds") == 0) return "Telegram долго отвечает на поиск по хэштегу";
        return "Telegram не ответил на поиск по хэштегу за " + shown(details, "timeoutSeconds") + "с";
    }
    if (status == "hashtag_search_skipped")
        return "поиск по хэштегам пропущен, продолжаем по найденным каналам";
    return readable_event(event);
}

EventRow process_event_row(const ProcessEvent& event) {
    const auto& details = event.details;
    const std::string kind = kind_of(event);
    std::string source = text(details, "source");
    if (source.empty()) source = "—";
    const std::string username = text(details, "username");
    if (!username.empty() && source != "—") source += " (@" + username + ")";

    EventRow row;
    row.time = event_time(event.time);
    row.source = source;
    const std::string& stage = event.stage;
    if (stage == "Канал" && kind == "comments") {
        row.type = status_of(event) == "started" ? "В работе" : "Канал";
        row.text = channel_comments_result(details, event);
    } else if (stage == "Канал" && kind == "admins") {
        row.type = "Описание";
        row.text = channel_admins_result(details, event);
    } else if (stage == "Канал") {
        row.type = "Источник";
        row.text = readable_event(event);
    } else if (stage == "Поиск" && kind == "source_search") {
        row.type = "Поиск мест";
        row.source = text(details, "displayKeyword");
        if (row.source.empty()) row.source = text(details, "keyword");
        if (row.source.empty()) row.source = "—";
        row.text = source_search_result(details, event);
    } else if (stage == "Сбор" && kind == "comments") {
        row.type = "Сбор комментариев";
        row.text = channel_comments_result(details, event);
    } else if (stage == "Сбор" && kind == "admins") {
        row.type = "Проверка описаний";
        row.text = channel_admins_result(details, event);
    } else {
        if (stage == "Поиск") {
            row.type = "Поиск мест";
        } else if (stage == "Проверка") {
            row.type = "Оценка качества";
        } else if (stage == "Готово") {
            row.type = "Завершено";
        } else if (stage == "Ошибка") {
            row.type = "Нужна проверка";
        } else {
            row.type = stage.empty() ? "Событие" : stage;
        }
        row.text = readable_event(event);
    }
    return row;
}

bool is_comment_event(const ProcessEvent& event) {
    const std::string kind = kind_of(event);
    return kind == "admins" || kind == "comments" || event.stage == "Сбор" || event.stage == "Канал";
}

std::string latest_keyword_progress(const std::vector<ProcessEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (kind_of(*it) != "source_search") continue;
        const auto index = unit_index(it->details);
        const auto total = unit_total(it->details);
        if (index != 0 && total != 0) return std::to_string(index) + "/" + std::to_string(total);
    }
    return {};
}

std::int64_t latest_sources_found(const std::vector<ProcessEvent>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (kind_of(*it) == "source_search") {
            if (status_of(*it) != "selected") continue;
            const auto selected = num(it->details, "selected");
            if (selected != 0) return selected;
            return it->count.value_or(0);
        }
        if (it->stage == "Поиск" && it->count) return *it->count;
    }
    return 0;
}

namespace {

const ProcessEvent* newest_planned(const std::vector<ProcessEvent>& events, bool with_total) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (kind_of(*it) != "comments" || status_of(*it) != "planned") continue;
        if (with_total && num(it->details, "total") == 0) continue;
        return &*it;
    }
    return nullptr;
}

}  // namespace

std::string latest_planned_channel_count(const std::vector<ProcessEvent>& events) {
    const ProcessEvent* planned = newest_planned(events, false);
    if (!planned) return {};
    const auto total = num(planned->details, "total");
    return total == 0 ? std::string() : std::to_string(total);
}

std::string latest_channel_plan_text(const std::vector<ProcessEvent>& events) {
    const ProcessEvent* planned = newest_planned(events, true);
    if (!planned) return {};
    const auto& d = planned->details;
    const auto total = std::to_string(num(d, "total"));
    const auto available = num(d, "available");
    const auto limit = num(d, "limit");
    if (limit != 0 && available != 0 && available < limit) {
        return "в работе " + total + " из лимита " + std::to_string(limit);
    }
    if (limit != 0 && available != 0 && available > num(d, "total")) {
        return "в работе " + total + " из " + std::to_string(available) + ", лимит " + std::to_string(limit);
    }
    if (limit != 0) return "в работе " + total + ", лимит " + std::to_string(limit);
    return "в работе " + total + " каналов";
}

std::int64_t latest_leads_found(const std::vector<ProcessEvent>& events) {
    std::int64_t largest_batch = 0;
    std::int64_t channel_sum = 0;
    for (const auto& event : events) {
        const std::string status = status_of(event);
        if ((status == "batch_finished" || status == "batch_progress") && field(event.details, "leads")) {
            largest_batch = std::max(largest_batch, num(event.details, "leads"));
        }
        if (event.stage == "Канал" && status == "finished") channel_sum += num(event.details, "leads");
    }
    return std::max(largest_batch, channel_sum);
}

std::string format_channel_count(const std::optional<RunCounts>& counts) {
    if (!counts) return {};
    if (counts->channels_total > 0) {
        return std::to_string(counts->channels_done) + "/" + std::to_string(counts->channels_total);
    }
    if (counts->sources_found > 0) return std::to_string(counts->sources_found);
    return {};
}

std::string running_elapsed_text(std::optional<std::chrono::system_clock::time_point> started_at,
                                 std::chrono::system_clock::time_point now) {
    if (!started_at) return "00:00:00";
    return format_elapsed(std::chrono::duration_cast<std::chrono::seconds>(now - *started_at).count());
}

LiveSummary live_summary(const std::vector<ProcessEvent>& events, bool running,
                         const std::optional<RunCounts>& counts, const std::string& elapsed) {
    LiveSummary summary;
    std::string channels = format_channel_count(counts);
    if (events.empty()) {
        summary.stage = running ? "Запускаем" : "Ожидаем запуск";
        summary.keywords = "—";
        summary.channels = channels.empty() ? "0" : channels;
        summary.collected = std::to_string(counts ? counts->raw_contacts : 0);
        summary.detail = running ? "Подключаемся и готовим поиск · идет " + elapsed : LIVE_DETAIL_INITIAL;
        return summary;
    }
    const ProcessEvent& newest = events.back();
    const EventRow row = process_event_row(newest);
    summary.stage = row.type;

    std::string detail = row.source == "—" ? row.text : join_dot(row.source, row.text);
    const std::string plan = latest_channel_plan_text(events);
    if (!plan.empty() && detail.find(plan) == std::string::npos) detail = join_dot(plan, detail);
    if (running) detail += " · идет " + elapsed;
    summary.detail = detail;

    const auto index = unit_index(newest.details);
    const auto total = unit_total(newest.details);
    if (index != 0 && total != 0) {
        summary.keywords = std::to_string(index) + "/" + std::to_string(total);
    } else {
        summary.keywords = latest_keyword_progress(events);
        if (summary.keywords.empty()) summary.keywords = is_comment_event(newest) ? "готово" : "—";
    }

    if (channels.empty()) channels = latest_planned_channel_count(events);
    if (channels.empty()) channels = std::to_string(latest_sources_found(events));
    summary.channels = channels;

    summary.collected = std::to_string(counts ? counts->raw_contacts : latest_leads_found(events));
    return summary;
}

std::vector<ProcessEvent> live_log_events(const std::vector<ProcessEvent>& history, bool full) {
    const std::size_t from = full || history.size() <= LIVE_LOG_WINDOW ? 0 : history.size() - LIVE_LOG_WINDOW;
    std::vector<ProcessEvent> out;
    out.reserve(history.size() - from);
    for (std::size_t i = from; i < history.size(); ++i) {
        if (is_process_event(history[i])) out.push_back(history[i]);
    }
    return out;
}

std::vector<EventRow> live_log_rows(const std::vector<ProcessEvent>& events, bool full) {
    std::vector<ProcessEvent> shown_events = full ? events : compact_process_events(events);
    std::size_t from = 0;
    if (!full && shown_events.size() > LIVE_LOG_ROWS) from = shown_events.size() - LIVE_LOG_ROWS;
    std::vector<EventRow> rows;
    rows.reserve(shown_events.size() - from);
    for (std::size_t i = shown_events.size(); i-- > from;) rows.push_back(process_event_row(shown_events[i]));
    return rows;
}

}  // namespace desktop
