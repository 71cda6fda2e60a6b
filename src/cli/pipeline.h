// korvana's commands that read Telegram: the reader session, the initial
// part of --run, the one-shot commands and the full pipeline on a schedule.
//
// Everything runs on the program's one loop; qualification runs on a worker
// thread while the loop waits. An interrupt (the awaiting task's
// cancellation, with Context::interrupted set) reaches the commands at their
// next wait and qualification through the flag: a one-shot command ends with
// its collection records finished as stopped and EXIT_INTERRUPTED; the
// schedule logs "Остановка планировщика...", cancels a running pipeline and
// ends normally. The reader session is stopped however the commands end.
#pragma once

#include "base/json_fwd.h"
#include "cli/korvana.h"
#include "run/stage_operations.h"
#include "telegram/telegram_account.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace cli {

// Between the comment collection and the qualification of a pipeline.
inline constexpr std::chrono::seconds PIPELINE_PAUSE{30};
inline constexpr double DEFAULT_PARSE_INTERVAL_HOURS = 6;
// Ten years: beyond it an interval is a typo, not a schedule.
inline constexpr double MAX_PARSE_INTERVAL_HOURS = 24 * 365 * 10;
inline constexpr const char* PIPELINE_JOB_ID = "full_pipeline";

// What the second stage does with Telegram and the AI service; the real
// stages by default, fakes in tests.
struct ReaderStages {
    std::function<asio::awaitable<run::ReaderClient>(std::vector<telegram::Account>)> start_reader_client;
    std::function<asio::awaitable<void>(run::ReaderClient)> stop_reader_client;
    // Source discovery with the chats configuration and its default limit.
    std::function<asio::awaitable<void>(run::ReaderClient, base::JsonValue chats)> discover_chats;
    // One comment collection over all active channels, without a run.
    std::function<asio::awaitable<void>(run::ReaderClient, base::JsonValue config)> parse_comments;
    // One description-contact collection over the channels not yet read.
    std::function<asio::awaitable<void>(run::ReaderClient)> parse_admins;
    // One qualification pass without a run; blocking, ends soon once `cancel` is set.
    std::function<void(const base::Json& config, const std::atomic<bool>& cancel)> analyze;
};

ReaderStages real_reader_stages();

// Steps 6 and 7 of the second stage: starts the reader session (none:
// EXIT_FAILURE_STATUS, the reason already logged), serves the commands in
// their fixed order, stops the session. Answers the exit status.
asio::awaitable<int> serve_with_reader(Context& ctx, std::vector<telegram::Account> accounts,
                                       ReaderStages stages = real_reader_stages());

}  // namespace cli
