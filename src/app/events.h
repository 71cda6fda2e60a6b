// Process events: what every step of a search run reports, kept in one
// process-wide history of the latest 300 events that the window polls, and
// pushed to subscriber queues for consumers that want every event.
//
// Emitters give a typed record (event_records.h), which fixes the stage,
// level and count; readers switch on the stage and the record type and read
// its fields. The JSON of an event (to_json) is its stored form, not the way
// to read it.
//
// Thread safety: every function may be called from any thread. One lock
// guards the history and the subscriber list; it is held only to append or
// copy, never while putting into a queue, so a slow consumer cannot block an
// emitter. Records are copied out; readers never see a record change.
//
// NB: Qt defines `emit` as a macro; desktop code calls emit_event (same
// function) or builds with QT_NO_KEYWORDS.
#pragma once

#include "app/event_records.h"
#include "app/event_stages.h"
#include "base/json_fwd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace app {

inline constexpr std::size_t EVENT_HISTORY_LIMIT = 300;

inline constexpr const char* LEVEL_INFO = "info";
inline constexpr const char* LEVEL_WARNING = "warning";
inline constexpr const char* LEVEL_ERROR = "error";

struct ProcessEvent {
    std::string time;   // local, "YYYY-MM-DDTHH:MM:SS"
    std::string stage;  // stage_label() of its stage
    std::string message;
    std::optional<std::int64_t> count;  // null when the emitter gives none
    std::string level = LEVEL_INFO;
    EventDetails details;

    // The stage by its name; none for a name outside the stage list.
    std::optional<Stage> stage_id() const { return stage_from_label(stage); }
};

// True for the record types of EventDetails.
template <class... Rs>
struct EventRecordsOf;
template <class... Rs>
struct EventRecordsOf<std::variant<std::monostate, Rs...>> {
    template <class R>
    static constexpr bool contains = (std::is_same_v<R, Rs> || ...);
};
template <class R>
concept EventRecord = EventRecordsOf<EventDetails>::contains<std::remove_cvref_t<R>>;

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
    // An event with details: its stage, level and count follow from the record.
    ProcessEvent emit_details(std::string message, EventDetails details);
    template <EventRecord R>
    ProcessEvent emit(std::string message, R record) {
        return emit_details(std::move(message), EventDetails(std::move(record)));
    }
    // An event without details.
    ProcessEvent emit(Stage stage, std::string message, std::optional<std::int64_t> count = std::nullopt,
                      std::string level = LEVEL_INFO);
    // An event in its stored form: the stage by name, the details as a
    // mapping (read as details_from_json does; null or no mapping: none).
    ProcessEvent emit(std::string stage, std::string message,
                      std::optional<std::int64_t> count = std::nullopt, std::string level = LEVEL_INFO);
    ProcessEvent emit(std::string stage, std::string message, std::optional<std::int64_t> count,
                      std::string level, const base::Json& details);
    std::vector<ProcessEvent> history() const;  // oldest first, a copy
    EventQueuePtr subscribe();
    void unsubscribe(const EventQueuePtr& queue);  // unknown queues are ignored

  private:
    ProcessEvent publish(ProcessEvent event);

    mutable std::mutex mutex_;
    std::deque<ProcessEvent> history_;
    std::vector<EventQueuePtr> subscribers_;
};

EventBus& events();

// The process-wide bus, as EventBus::emit.
template <EventRecord R>
ProcessEvent emit(std::string message, R record) {
    return events().emit_details(std::move(message), EventDetails(std::move(record)));
}
ProcessEvent emit(Stage stage, std::string message, std::optional<std::int64_t> count = std::nullopt,
                  std::string level = LEVEL_INFO);
ProcessEvent emit_event(Stage stage, std::string message, std::optional<std::int64_t> count = std::nullopt,
                        std::string level = LEVEL_INFO);
ProcessEvent emit(std::string stage, std::string message, std::optional<std::int64_t> count = std::nullopt,
                  std::string level = LEVEL_INFO);
std::vector<ProcessEvent> history();
EventQueuePtr subscribe();
void unsubscribe(const EventQueuePtr& queue);

}  // namespace app
