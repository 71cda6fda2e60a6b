#include "app/events.h"

#include "base/time.h"

#include <algorithm>

namespace app {

void EventQueue::put(ProcessEvent event) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(event));
    }
    // Notifying after the lock is released spares the woken thread a wait on the mutex. One event
    // can satisfy one consumer, so one wake-up is enough.
    ready_.notify_one();
}

std::optional<ProcessEvent> EventQueue::try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto e = std::move(items_.front());
    items_.pop_front();
    return e;
}

std::optional<ProcessEvent> EventQueue::get_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting and after each wake-up: a queued event returns at
    // once, and a spurious wake-up cannot reach front() on an empty deque.
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    auto e = std::move(items_.front());
    items_.pop_front();
    return e;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

ProcessEvent EventBus::emit_details(std::string message, EventDetails details) {
    ProcessEvent e;
    e.stage = std::string(stage_label(details_stage(details).value_or(Stage::System)));
    e.message = std::move(message);
    e.count = details_count(details);
    e.level = std::string(details_level(details));
    e.details = std::move(details);
    return publish(std::move(e));
}

ProcessEvent EventBus::emit(Stage stage, std::string message, std::optional<std::int64_t> count,
                            std::string level) {
    return emit(std::string(stage_label(stage)), std::move(message), count, std::move(level));
}

ProcessEvent EventBus::emit(std::string stage, std::string message, std::optional<std::int64_t> count,
                            std::string level) {
    ProcessEvent e;
    e.stage = std::move(stage);
    e.message = std::move(message);
    e.count = count;
    e.level = level.empty() ? LEVEL_INFO : std::move(level);
    return publish(std::move(e));
}

ProcessEvent EventBus::emit(std::string stage, std::string message, std::optional<std::int64_t> count,
                            std::string level, const base::Json& details) {
    ProcessEvent e;
    e.stage = std::move(stage);
    e.message = std::move(message);
    e.count = count;
    e.level = level.empty() ? LEVEL_INFO : std::move(level);
    e.details = details_from_json(details);
    return publish(std::move(e));
}

ProcessEvent EventBus::publish(ProcessEvent e) {
    e.time = base::now_iso_seconds();
    std::vector<EventQueuePtr> targets;
    {
        std::lock_guard lock(mutex_);
        history_.push_back(e);
        while (history_.size() > EVENT_HISTORY_LIMIT) history_.pop_front();
        targets = subscribers_;
    }
    for (const auto& q : targets) {
        try {
            q->put(e);
        } catch (...) {
            // A consumer that cannot take the event must not stop the emitter.
        }
    }
    return e;
}

std::vector<ProcessEvent> EventBus::history() const {
    std::lock_guard lock(mutex_);
    return {history_.begin(), history_.end()};
}

EventQueuePtr EventBus::subscribe() {
    auto q = std::make_shared<EventQueue>();
    std::lock_guard lock(mutex_);
    subscribers_.push_back(q);
    return q;
}

void EventBus::unsubscribe(const EventQueuePtr& queue) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), queue), subscribers_.end());
}

EventBus& events() {
    // Built on first use, which C++ makes safe when several threads arrive together.
    static EventBus bus;
    return bus;
}

ProcessEvent emit(Stage stage, std::string message, std::optional<std::int64_t> count, std::string level) {
    return events().emit(stage, std::move(message), count, std::move(level));
}

ProcessEvent emit_event(Stage stage, std::string message, std::optional<std::int64_t> count,
                        std::string level) {
    return events().emit(stage, std::move(message), count, std::move(level));
}

ProcessEvent emit(std::string stage, std::string message, std::optional<std::int64_t> count,
                  std::string level) {
    return events().emit(std::move(stage), std::move(message), count, std::move(level));
}

std::vector<ProcessEvent> history() {
    return events().history();
}
EventQueuePtr subscribe() {
    return events().subscribe();
}
void unsubscribe(const EventQueuePtr& queue) {
    events().unsubscribe(queue);
}

}  // namespace app
