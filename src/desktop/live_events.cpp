#include "desktop/live_events.h"

#include "base/json_fwd.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

namespace desktop {

namespace {

using app::ProcessEvent;
using base::Json;

using app::EventDetails;

template <class R>
const R* as(const EventDetails& details) {
    return std::get_if<R>(&details);
}

std::string n(std::int64_t v) {
    return std::to_string(v);
}

std::string kind_of(const ProcessEvent& event) {
    return std::string(app::details_kind(event.details));
}
std::string status_of(const ProcessEvent& event) {
    return std::string(app::details_status(event.details));
}

// The search unit an event is about, if any.
const app::SearchUnitKeys* unit_of(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> const app::SearchUnitKeys* {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, app::UnitWaitTooLong>) {
                return r.unit ? &*r.unit : nullptr;
            } else if constexpr (requires { r.unit; }) {
                return &r.unit;
            } else {
                return nullptr;
            }
        },
        details);
}

// The user's keyword position when known, else the unit's own.
std::int64_t unit_index(const EventDetails& details) {
    const auto* u = unit_of(details);
    if (!u) return 0;
    return u->userIndex != 0 ? u->userIndex : u->index;
}
std::int64_t unit_total(const EventDetails& details) {
    const auto* u = unit_of(details);
    if (!u) return 0;
    return u->userTotal != 0 ? u->userTotal : u->total;
}

// The channel an event is about: its title and username, empty for none.
std::pair<std::string, std::string> channel_of(const EventDetails& details) {
    if (const auto* c = as<app::ChannelComments>(details)) return {c->source, c->username.value_or("")};
    if (const auto* a = as<app::ChannelAdmins>(details)) return {a->source, a->username.value_or("")};
    if (const auto* o = as<app::OtherDetails>(details))
        return {o->source.value_or(""), o->username.value_or("")};
    return {};
}

// Reads exactly n decimal digits starting at from. The length is tested first, which lets
// iso_clock call it on text of unknown length; after a failure out may hold a partial value and
// must not be used.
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
    // The order of the tests matters: the size check has to come before s[4] and s[7] are read,
    // and the short-circuit operators stop at the first test that fails.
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
    // Position 16 is just past the minutes, as in "2024-05-01 14:03". Seconds are optional and
    // stay 0 when left out; a fraction needs at least one digit and is then skipped, so
    // "14:03:09.25" ends as "14:03:09".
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
    // The zone is only checked for its form, and the clock is shown as written: "14:03:09+03:00"
    // stays 14:03:09. Zone cannot be empty here, so zone[0] may be read. Any other trailing text
    // rejects the whole value, and event_time then falls back to cutting it.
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
    // Eight characters and the terminating zero fill the array exactly; the checks above keep
    // hour, minute and second within two digits.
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
    // Every stage a run emits; the progress bar's own "Система" is none of them.
    const auto stage = event.stage_id();
    return (stage && *stage != app::Stage::System) || !kind_of(event).empty();
}

std::vector<ProcessEvent> compact_process_events(const std::vector<ProcessEvent>& events) {
    using ChannelKey = std::tuple<std::string, std::string, std::string>;
    std::set<ChannelKey> finished_channels;
    std::set<std::string> finished_keywords;
    std::vector<bool> keep(events.size(), true);
    for (std::size_t i = events.size(); i-- > 0;) {
        const auto& event = events[i];
        const auto& details = event.details;
        const std::string status = status_of(event);
        if (event.stage_id() == app::Stage::Channel) {
            auto [source, username] = channel_of(details);
            ChannelKey key{kind_of(event), std::move(source), std::move(username)};
            if (status == "started") {
                if (finished_channels.count(key)) keep[i] = false;
            } else if (is_channel_finished_status(status)) {
                finished_channels.insert(std::move(key));
            }
        } else if (as<app::UnitPause>(details)) {
            keep[i] = false;
        } else if (const auto* finished = as<app::UnitFinished>(details)) {
            if (finished->found <= 0) {
                keep[i] = false;
            } else if (!finished->unit.keyword.empty()) {
                finished_keywords.insert(finished->unit.keyword);
            }
        } else if (const auto* started = as<app::UnitStarted>(details)) {
            if (finished_keywords.count(started->unit.keyword)) keep[i] = false;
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
    // The whole message is replaced, not just the matching part, so no piece of a stack trace
    // reaches the row.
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

namespace {

std::string comments_text(const EventDetails& details, const ProcessEvent& event) {
    if (const auto* c = as<app::ChannelComments>(details)) {
        switch (c->status) {
            case app::CommentsOutcome::Started:
                return "проверяем комментарии";
            case app::CommentsOutcome::Stopped:
                return "проверка остановлена";
            case app::CommentsOutcome::Error:
            case app::CommentsOutcome::Private:
            case app::CommentsOutcome::Unavailable:
            case app::CommentsOutcome::WaitTooLong:
            case app::CommentsOutcome::Wait:
                return readable_event(event);
            case app::CommentsOutcome::Finished:
                return "комментариев: " + n(c->comments) + ", контактов: " + n(c->leads);
        }
    }
    const auto planned = [](std::int64_t total, std::int64_t available, std::int64_t limit) {
        if (limit != 0 && available > total) {
            return "в работу взято " + n(total) + " из " + n(available) +
                   " каналов по этим словам, лимит запуска " + n(limit);
        }
        if (limit != 0 && available < limit) {
            return "по этим словам доступно " + n(total) + " из лимита " + n(limit) +
                   ", чужие ниши не добавляем";
        }
        return "в работу взято " + n(total) + " каналов";
    };
    if (const auto* p = as<app::ChannelsPlanned>(details)) return planned(p->total, p->available, p->limit);
    if (const auto* p = as<app::NothingPlanned>(details)) return planned(p->total, p->available, p->limit);
    if (const auto* t = as<app::CollectionTarget>(details)) {
        if (t->qualificationLimit != 0) {
            return "цель сбора: до " + n(t->target) + " кандидатов, затем отбор лучших " +
                   n(t->qualificationLimit);
        }
        return "цель сбора: до " + n(t->target) + " кандидатов";
    }
    if (const auto* b = as<app::BatchPlanned>(details)) {
        if (b->batch == 0 || b->batches == 0)
            return "берем следующую пачку каналов, всего в работе " + n(b->total);
        return "пачка каналов " + n(b->batch) + "/" + n(b->batches) + ", всего в работе " + n(b->total);
    }
    if (const auto* t = as<app::TargetProgress>(details)) {
        if (t->target != 0)
            return "собрано " + n(t->contacts) + " из " + n(t->target) + " кандидатов для отбора";
        return "собрано контактов: " + n(t->contacts);
    }
    if (const auto* t = as<app::TargetReached>(details)) {
        const std::string head = "кандидатов достаточно: " + n(t->contacts) + "/" + n(t->target) + ", ";
        if (t->qualificationLimit != 0) return head + "проверим лучшие " + n(t->qualificationLimit);
        return head + "переходим к проверке";
    }
    if (const auto* b = as<app::CommentsBatchStarted>(details)) return "каналов к проверке: " + n(b->total);
    std::int64_t comments = 0, leads = 0, errors = 0;
    if (const auto* f = as<app::CommentsBatchFinished>(details)) {
        comments = f->comments, leads = f->leads, errors = f->errors;
    }
    std::string out = "комментариев: " + n(comments) + ", контактов: " + n(leads);
    if (errors > 0) out += ", ошибок: " + n(errors);
    return out;
}

std::string admins_text(const EventDetails& details, const ProcessEvent& event) {
    if (const auto* c = as<app::ChannelAdmins>(details)) {
        switch (c->status) {
            case app::AdminsOutcome::Started:
                return "проверяем описание";
            case app::AdminsOutcome::Wait:
            case app::AdminsOutcome::Error:
            case app::AdminsOutcome::WaitTooLong:
            case app::AdminsOutcome::ContactsCapped:
                return readable_event(event);
            case app::AdminsOutcome::Finished:
                return "контактов: " + n(c->leads);
        }
    }
    if (const auto* b = as<app::AdminsBatchStarted>(details)) return "каналов к проверке: " + n(b->total);
    if (const auto* p = as<app::AdminsBatchProgress>(details)) {
        if (p->done && p->total)
            return "обработано " + n(*p->done) + "/" + n(*p->total) + ", контактов: " + n(p->leads);
        return "контактов: " + n(p->leads);
    }
    if (const auto* f = as<app::AdminsBatchFinished>(details)) return "контактов: " + n(f->leads);
    return "контактов: 0";
}

std::string search_text(const EventDetails& details, const ProcessEvent& event) {
    const auto index = unit_index(details);
    const auto total = unit_total(details);
    const std::string prefix = index != 0 && total != 0 ? n(index) + "/" + n(total) : std::string();
    if (const auto* l = as<app::SearchLimits>(details); l && l->totalLimit > 0) {
        return "ищем новые каналы, лимит запуска " + n(l->totalLimit);
    }
    if (const auto* e = as<app::SearchExpanded>(details)) {
        if (e->userKeywords == 0) return "подготовили расширенный поиск";
        return "подготовили поиск по " + n(e->userKeywords) + " словам";
    }
    if (as<app::UnitStarted>(details)) return "направление " + prefix + ": проверяем";
    if (const auto* f = as<app::UnitFinished>(details)) {
        return "направление " + prefix + ": оставили " + n(f->found) + " каналов для отбора";
    }
    if (const auto* c = as<app::CandidateLimitReached>(details)) {
        if (c->totalLimit == 0) return "подготовили достаточно вариантов, переходим к отбору";
        return "подготовили " + n(c->foundTotal) + "/" + n(c->totalLimit) + " вариантов, переходим к отбору";
    }
    if (const auto* s = as<app::SourcesSelected>(details)) {
        const std::string head = "выбрано " + n(s->selected) + " из " + n(s->candidates) + " кандидатов";
        if (s->totalLimit == 0) return head;
        return head + ", лимит запуска " + n(s->totalLimit);
    }
    if (const auto* p = as<app::UnitPause>(details)) {
        return "пауза " + base::json_number(p->delay) + "с перед следующим словом";
    }
    if (const auto* t = as<app::HashtagTimeout>(details)) {
        if (t->timeoutSeconds == 0) return "Telegram долго отвечает на поиск по хэштегу";
        return "Telegram не ответил на поиск по хэштегу за " + n(t->timeoutSeconds) + "с";
    }
    if (as<app::HashtagSearchSkipped>(details))
        return "поиск по хэштегам пропущен, продолжаем по найденным каналам";
    return readable_event(event);
}

}  // namespace

std::string channel_comments_result(const Json& details, const ProcessEvent& event) {
    return comments_text(app::details_from_json(details, "comments"), event);
}

std::string channel_admins_result(const Json& details, const ProcessEvent& event) {
    return admins_text(app::details_from_json(details, "admins"), event);
}

std::string source_search_result(const Json& details, const ProcessEvent& event) {
    return search_text(app::details_from_json(details, "source_search"), event);
}

EventRow process_event_row(const ProcessEvent& event) {
    const auto& details = event.details;
    const std::string kind = kind_of(event);
    auto [source, username] = channel_of(details);
    if (source.empty()) source = "—";
    if (!username.empty() && source != "—") source += " (@" + username + ")";

    EventRow row;
    row.time = event_time(event.time);
    row.source = source;
    using app::Stage;
    const auto stage = event.stage_id();
    if (stage == Stage::Channel && kind == "comments") {
        row.type = status_of(event) == "started" ? "В работе" : "Канал";
        row.text = comments_text(details, event);
    } else if (stage == Stage::Channel && kind == "admins") {
        row.type = "Описание";
        row.text = admins_text(details, event);
    } else if (stage == Stage::Channel) {
        row.type = "Источник";
        row.text = readable_event(event);
    } else if (stage == Stage::Search && kind == "source_search") {
        row.type = "Поиск мест";
        const auto* unit = unit_of(details);
        if (unit) row.source = unit->displayKeyword.empty() ? unit->keyword : unit->displayKeyword;
        if (row.source.empty()) row.source = "—";
        row.text = search_text(details, event);
    } else if (stage == Stage::Collect && kind == "comments") {
        row.type = "Сбор комментариев";
        row.text = comments_text(details, event);
    } else if (stage == Stage::Collect && kind == "admins") {
        row.type = "Проверка описаний";
        row.text = admins_text(details, event);
    } else {
        if (stage == Stage::Search) {
            row.type = "Поиск мест";
        } else if (stage == Stage::Check) {
            row.type = "Оценка качества";
        } else if (stage == Stage::Done) {
            row.type = "Завершено";
        } else if (stage == Stage::Error) {
            row.type = "Нужна проверка";
        } else {
            row.type = event.stage.empty() ? "Событие" : event.stage;
        }
        row.text = readable_event(event);
    }
    return row;
}

bool is_comment_event(const ProcessEvent& event) {
    const std::string kind = kind_of(event);
    const auto stage = event.stage_id();
    return kind == "admins" || kind == "comments" || stage == app::Stage::Collect ||
           stage == app::Stage::Channel;
}

// The newest search event may lack a position, for example a pause, so the walk goes on back to
// the latest one that has both numbers.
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
            const auto* selected = as<app::SourcesSelected>(it->details);
            if (!selected) continue;
            if (selected->selected != 0) return selected->selected;
            return it->count.value_or(0);
        }
        if (it->stage_id() == app::Stage::Search && it->count) return *it->count;
    }
    return 0;
}

namespace {

// The total, available and limit of the newest plan of channels.
struct Plan {
    std::int64_t total = 0, available = 0, limit = 0;
};

std::optional<Plan> newest_planned(const std::vector<ProcessEvent>& events, bool with_total) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        std::optional<Plan> plan;
        if (const auto* p = as<app::ChannelsPlanned>(it->details))
            plan = Plan{p->total, p->available, p->limit};
        if (const auto* p = as<app::NothingPlanned>(it->details))
            plan = Plan{p->total, p->available, p->limit};
        if (!plan || (with_total && plan->total == 0)) continue;
        return plan;
    }
    return std::nullopt;
}

}  // namespace

std::string latest_planned_channel_count(const std::vector<ProcessEvent>& events) {
    const auto planned = newest_planned(events, false);
    if (!planned) return {};
    return planned->total == 0 ? std::string() : std::to_string(planned->total);
}

std::string latest_channel_plan_text(const std::vector<ProcessEvent>& events) {
    const auto planned = newest_planned(events, true);
    if (!planned) return {};
    const auto total = std::to_string(planned->total);
    const auto available = planned->available;
    const auto limit = planned->limit;
    if (limit != 0 && available != 0 && available < limit) {
        return "в работе " + total + " из лимита " + std::to_string(limit);
    }
    if (limit != 0 && available != 0 && available > planned->total) {
        return "в работе " + total + " из " + std::to_string(available) + ", лимит " + std::to_string(limit);
    }
    if (limit != 0) return "в работе " + total + ", лимит " + std::to_string(limit);
    return "в работе " + total + " каналов";
}

std::int64_t latest_leads_found(const std::vector<ProcessEvent>& events) {
    std::int64_t largest_batch = 0;
    std::int64_t channel_sum = 0;
    for (const auto& event : events) {
        const auto& d = event.details;
        if (const auto* f = as<app::CommentsBatchFinished>(d))
            largest_batch = std::max(largest_batch, f->leads);
        if (const auto* f = as<app::AdminsBatchFinished>(d))
            largest_batch = std::max(largest_batch, f->leads);
        if (const auto* p = as<app::AdminsBatchProgress>(d))
            largest_batch = std::max(largest_batch, p->leads);
        if (event.stage_id() != app::Stage::Channel) continue;
        if (const auto* c = as<app::ChannelComments>(d); c && c->status == app::CommentsOutcome::Finished)
            channel_sum += c->leads;
        if (const auto* a = as<app::ChannelAdmins>(d); a && a->status == app::AdminsOutcome::Finished)
            channel_sum += a->leads;
    }
    return std::max(largest_batch, channel_sum);
}

// Gives "3/20" when the total is known, else the sources found. An empty text means the counts say
// nothing, and live_summary then turns to the events.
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
    // The cast drops a started second, so 59.9 seconds count as 59.
    return format_elapsed(std::chrono::duration_cast<std::chrono::seconds>(now - *started_at).count());
}

namespace {

// "More than a few seconds": shorter waits pass before the next poll.
constexpr std::int64_t VISIBLE_WAIT_SECONDS = 5;

struct WaitSeen {
    std::string what;
    std::int64_t seconds = 0;
    std::string step;  // the channel, or "" for discovery, which asks one thing at a time
};

std::optional<WaitSeen> wait_of(const ProcessEvent& e) {
    if (const auto* w = as<app::UnitWait>(e.details)) {
        const std::string& unit = w->unit.displayKeyword.empty() ? w->unit.keyword : w->unit.displayKeyword;
        return WaitSeen{unit.empty() ? "поиск источников" : "поиск «" + unit + "»", w->waitSeconds, ""};
    }
    if (const auto* c = as<app::ChannelComments>(e.details); c && c->status == app::CommentsOutcome::Wait)
        return WaitSeen{"«" + c->source + "»", c->waitSeconds.value_or(0), c->source};
    if (const auto* a = as<app::ChannelAdmins>(e.details); a && a->status == app::AdminsOutcome::Wait)
        return WaitSeen{"описание «" + a->source + "»", a->waitSeconds.value_or(0), a->source};
    return std::nullopt;
}

// The step an event belongs to, as wait_of names it; none for events of no step.
std::optional<std::string> step_of(const ProcessEvent& e) {
    if (const auto* c = as<app::ChannelComments>(e.details)) return c->source;
    if (const auto* a = as<app::ChannelAdmins>(e.details)) return a->source;
    if (e.stage_id() == app::Stage::Search) return std::string();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> running_wait_text(const std::vector<ProcessEvent>& events,
                                             std::chrono::system_clock::time_point now) {
    std::set<std::string> moved_on;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const auto wait = wait_of(*it);
        if (!wait) {
            if (auto step = step_of(*it)) moved_on.insert(*step);
            continue;
        }
        if (moved_on.count(wait->step) || wait->seconds <= VISIBLE_WAIT_SECONDS) {
            moved_on.insert(wait->step);
            continue;
        }
        const auto at = base::parse_local(it->time);
        if (!at) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(*at + std::chrono::seconds(wait->seconds) - now)
                .count();
        if (left <= 0) {
            moved_on.insert(wait->step);
            continue;
        }
        const std::string clock = left >= 3600
                                      ? fmt::format("{}:{:02}:{:02}", left / 3600, left / 60 % 60, left % 60)
                                      : fmt::format("{}:{:02}", left / 60, left % 60);
        return "Ждём Telegram: " + wait->what + " · осталось " + clock;
    }
    return std::nullopt;
}

LiveSummary live_summary(const std::vector<ProcessEvent>& events, bool running,
                         const std::optional<RunCounts>& counts, const std::string& elapsed) {
    LiveSummary summary;
    std::string channels = format_channel_count(counts);
    // Must return before events.back() below, which is undefined on an empty vector. Running
    // decides whether the texts speak of a start in progress or of waiting for one.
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
    // The plan goes in front of the newest row so that it stays visible while later events arrive,
    // unless the row already contains the same words.
    if (!plan.empty() && detail.find(plan) == std::string::npos) detail = join_dot(plan, detail);
    if (running) detail += " · идет " + elapsed;
    summary.detail = detail;

    // The newest event's own position comes first, then the latest one from a search event. With
    // neither, a collection event shows "готово" in place of a position, and other events show a
    // dash.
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

    // Given counts win even when they hold 0; the events are consulted only when there are no
    // counts at all.
    summary.collected = std::to_string(counts ? counts->raw_contacts : latest_leads_found(events));
    return summary;
}

std::vector<ProcessEvent> live_log_events(const std::vector<ProcessEvent>& history, bool full) {
    // The window is cut from the raw history before filtering, so fewer than 120 events may come
    // out. With 300 events and full off, reading starts at index 180. The size test also keeps the
    // unsigned subtraction from wrapping on a short history.
    const std::size_t from = full || history.size() <= LIVE_LOG_WINDOW ? 0 : history.size() - LIVE_LOG_WINDOW;
    std::vector<ProcessEvent> out;
    out.reserve(history.size() - from);
    for (std::size_t i = from; i < history.size(); ++i) {
        if (is_process_event(history[i])) out.push_back(history[i]);
    }
    return out;
}

std::vector<EventRow> live_log_rows(const std::vector<ProcessEvent>& events, bool full) {
    // Condensing comes before the cut, so dropped rows do not use up the 90 places. If 100 events
    // remain, from is 10 and the loop runs from index 99 down to 10, which puts the newest row on
    // top.
    std::vector<ProcessEvent> shown_events = full ? events : compact_process_events(events);
    std::size_t from = 0;
    if (!full && shown_events.size() > LIVE_LOG_ROWS) from = shown_events.size() - LIVE_LOG_ROWS;
    std::vector<EventRow> rows;
    rows.reserve(shown_events.size() - from);
    for (std::size_t i = shown_events.size(); i-- > from;) rows.push_back(process_event_row(shown_events[i]));
    return rows;
}

}  // namespace desktop
