// A run's plan and, once it completed, what it measured, kept side by side
// (JSON texts written by the run layer), and the latest measurement that the
// next plan calibrates on. Writing operations take their own unit of work and
// rethrow after logging; readers open their own read connection (ViewError).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace store {

void save_run_plan(std::int64_t run_id, const std::string& keywords_key, const std::string& plan_json);
void save_run_actual(std::int64_t run_id, const std::string& actual_json);

struct StoredPlan {
    std::optional<std::string> plan_json;
    std::optional<std::string> actual_json;
    std::string keywords_key;
};
std::optional<StoredPlan> read_run_plan(const std::filesystem::path& db, std::int64_t run_id);

// The measurement of the latest completed run with this keyword set, else of
// the latest completed run at all; `same_keywords` says which.
struct LatestMeasure {
    std::string actual_json;
    bool same_keywords = false;
};
std::optional<LatestMeasure> latest_measure(const std::filesystem::path& db, const std::string& keywords_key);

}  // namespace store
