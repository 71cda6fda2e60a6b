// Process events: what every step of a search run reports, kept in one
// process-wide history of the latest 300 events that the window polls, and
// pushed to subscriber queues for consumers that want every event.
//
// Thread safety: every function may be called from any thread. One lock
// guards the history and the subscriber list; it is held only to append or
// copy, never while putting into a queue, so a slow consumer cannot block an
// emitter. Records are copied out; readers never see a record change.
//
// NB: Qt defines `emit` as a macro; desktop code calls emit_event (same
// function) or builds with QT_NO_KEYWORDS.
#pragma once

#include "base/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

inline constexpr std::size_t EVENT_HISTORY_LIMIT = 300;

inline constexpr const char* LEVEL_INFO = "info";
inline constexpr const char* LEVEL_WARNING = "warning";
inline constexpr const char* LEVEL_ERROR = "error";

struct ProcessEvent {
    std::string time;  // local, "YYYY-MM-DDTHH:MM:SS"
    std::string stage;
    std::string message;
    std::optional<std::int64_t> count;  // null when the emitter gives none
    std::string level = LEVEL_INFO;
    base::Json details = base::Json::object();  // never null

    // The six keys: time, stage, message, count, level, details.
    base::Json to_json() const;
};

// An unbounded first-in-first-out queue of events.
class EventQueue {
  public:
    void put(ProcessEvent event);
    std::optional<ProcessEvent> try_get();
    // Waits up to `timeout` for an event.
    std::optional<ProcessEvent> get_for(std::chrono::milliseconds timeout);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ProcessEvent> items_;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// A history plus subscriber list. The process has one (events()); tests may
// make their own.
class EventBus {
  public:
    ProcessEvent emit(std::string stage, std::string message,
                      std::optional<std::int64_t> count = std::nullopt, std::string level = LEVEL_INFO,
                      base::Json details = nullptr);
    std::vector<ProcessEvent> history() const;  // oldest first, a copy
    EventQueuePtr subscribe();
    void unsubscribe(const EventQueuePtr& queue);  // unknown queues are ignored

  private:
    mutable std::mutex mutex_;
    std::deque<ProcessEvent> history_;
    std::vector<EventQueuePtr> subscribers_;
};

EventBus& events();

// The process-wide bus. `details` null (or not a mapping) becomes an empty
// mapping; `level` defaults to info.
ProcessEvent emit(std::string stage, std::string message, std::optional<std::int64_t> count = std::nullopt,
                  std::string level = LEVEL_INFO, base::Json details = nullptr);
ProcessEvent emit_event(std::string stage, std::string message,
                        std::optional<std::int64_t> count = std::nullopt, std::string level = LEVEL_INFO,
                        base::Json details = nullptr);
std::vector<ProcessEvent> history();
EventQueuePtr subscribe();
void unsubscribe(const EventQueuePtr& queue);

}  // namespace app
