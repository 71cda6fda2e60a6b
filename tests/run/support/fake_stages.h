// Stage operations that play a small world in the database: discovery adds
// channels tagged with the run's keywords, collection stores leads and
// collection records for each channel of a batch, qualification scores the
// run's leads. Any step can be made to ask for a stop, either right there
// (the flag) or and then wait as a Telegram call would (the cancellation).
#pragma once

#include "run/stage_operations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace run {
class SearchDriver;
}

namespace run_test {

// Step kinds where a stop can be asked for.
enum class Step { Discovery, DiscoveryPause, Comments, Admins, Analysis };
const char* step_name(Step s);

enum class StopHow { Flag, AtWait };

struct StopAt {
    Step step;
    int occurrence = 1;  // the n-th time the step is reached (from 1)
    StopHow how = StopHow::AtWait;
};

class FakeStages : public std::enable_shared_from_this<FakeStages> {
  public:
    FakeStages();
    std::vector<std::string> keywords = {"психолог"};
    bool have_accounts = true;
    bool session_starts = true;
    // New channels each discovery call adds (the last value repeats).
    std::vector<int> new_channels_per_round = {3};
    int comment_leads_per_channel = 2;
    int admin_leads_per_channel = 1;
    std::optional<std::string> discovery_failure;  // thrown by the first discovery call
    std::optional<int> discovery_store_code;       // thrown as a store failure of this SQLite code instead
    std::optional<StopAt> stop_at;
    // Asks the run to finish early there instead (AtWait: then waits as a
    // Telegram call would, until the run cancels it).
    std::optional<StopAt> finish_at;
    // Fails there, as a full disk would.
    std::optional<StopAt> fail_at;
    // A collection task that escaped the cancellation writes one more lead
    // after the run task has ended.
    bool late_write_after_stop = false;
    // The driver whose run the stops reach.
    run::SearchDriver* driver = nullptr;

    run::StageOperations operations();

    // What the run did.
    struct Calls {
        int starts = 0;
        int stops = 0;
        std::vector<std::int64_t> discovery_limits;
        std::vector<bool> discovery_groups;  // whether each discovery took public groups
        std::vector<std::int64_t> taken;     // channel ids in the order batches took them
        std::vector<std::size_t> comment_batches;
        std::vector<std::size_t> admin_batches;
        int analyses = 0;
        bool analysis_saw_cancel = false;
    };
    Calls calls();
    std::int64_t channels_created() const;
    // Telegram ids of the channels this fake created: [first, end).
    std::pair<std::int64_t, std::int64_t> channel_range() const;

  private:
    enum class Hit { None, Stop, Finish };
    // Counts the step; fails where told to, and says whether a stop or a
    // finish was asked for there.
    Hit hit(Step step);
    asio::awaitable<void> reach(Step step);

    mutable std::mutex mutex_;
    Calls calls_;
    std::map<Step, int> reached_;
    std::int64_t first_channel_;
    std::int64_t next_channel_;
    std::int64_t next_user_ = 700000;
    int discovery_calls_ = 0;
};

}  // namespace run_test
