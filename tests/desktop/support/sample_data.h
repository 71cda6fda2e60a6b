// A small world for the window: stored runs, channels taken into work,
// leads, and the event stream of a run in the middle of its collection.
#pragma once

#include "app/events.h"

#include <cstdint>
#include <string>
#include <vector>

namespace desktop_test {

// All on the current database (store::init_db).
std::int64_t insert_run(const std::string& name, const std::string& status, const std::string& started_at,
                        const std::string& finished_at, const std::vector<std::string>& keywords,
                        std::int64_t sources_found);
// `total` collection records of the run, the first `done` of them finished.
void insert_sessions(std::int64_t run_id, int total, int done);
// `count` leads of the run, every third one scored.
void insert_leads(std::int64_t run_id, std::int64_t count, std::int64_t first_user_id = 1);

// What a run emits from its start to the middle of its second batch of channels.
void emit_sample_run(app::EventBus& bus);

}  // namespace desktop_test
