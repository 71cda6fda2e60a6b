// Why each source of a run gave what it gave: one record per channel the run
// touched (read, skipped, dropped or not reached), and per search unit of
// discovery what it found, kept and dropped. Written by collection, discovery
// and the run as they go; a later record of the same channel in the same run
// replaces the earlier one (a continued run reads a channel again).
//
// Writing operations take their own unit of work and rethrow store failures
// after logging them; readers open their own read connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class SourceReason {
    Read,              // taken and read
    CommentsOff,       // the channel's posts take no comments
    DiscussionClosed,  // the discussion group is private or unreachable
    NoPosts,           // nothing posted within the days read
    OnlyNoise,         // comments only from bots or without meaning
    FloodWait,         // stopped by a wait Telegram asked for
    TimedOut,          // stopped by a time limit
    Dropped,           // dropped by the classifier (its reason in the detail)
    TargetMet,         // not reached: the run had enough candidates
    Unavailable,       // the channel itself is gone or private
    Stopped,           // stopped by the user or by finishing early
    Failed,            // any other failure
    DescriptionOnly,   // only its description was read (the run reads no comments)
};

std::string_view source_reason_code(SourceReason r);  // stored, stable
std::optional<SourceReason> source_reason_from_code(std::string_view code);
// Plain Russian, with the detail where the reason has one; of a public group
// in a group's words.
std::string source_reason_text(SourceReason r, std::string_view detail = {}, bool group = false);

struct SourceOutcomeRecord {
    std::int64_t run_id = 0;
    std::optional<std::int64_t> chat_id;  // chats.id; none for a dropped candidate
    std::int64_t telegram_id = 0;
    std::string title;
    std::string username;
    SourceReason reason = SourceReason::Read;
    std::string detail;
    std::int64_t posts = 0;     // posts whose comments were read
    std::int64_t comments = 0;  // comments read, bots and empty ones included
    std::int64_t people = 0;    // distinct commenters who count as people
    std::int64_t leads = 0;     // new leads stored
    // Never replaces a record of the same channel in the run: the
    // description pass after the comments keeps what the comments recorded.
    bool only_if_new = false;
};

struct Chat;
// A record of `channel` in the run, named as the store knows it, with no
// counts yet.
SourceOutcomeRecord source_outcome_of(std::int64_t run_id, const Chat& channel, SourceReason reason);

void record_source_outcome(const SourceOutcomeRecord& r);
// Many at once in one unit of work (discovery's dropped candidates).
void record_source_outcomes(const std::vector<SourceOutcomeRecord>& records);

// A row of the sources view: the stored record plus the run's qualified
// leads of the channel (score 45 and above).
struct SourceRow {
    std::string title;  // the title, else @username, else "Канал {id}"
    std::string username;
    std::string reason_code;
    std::string reason;  // plain Russian
    bool group = false;  // a public group
    std::int64_t posts = 0;
    std::int64_t comments = 0;
    std::int64_t people = 0;
    std::int64_t leads = 0;
    std::int64_t qualified = 0;
};

// Most leads first, then most comments, then in recorded order. Throws
// ViewError.
std::vector<SourceRow> list_run_sources(const std::filesystem::path& db, std::int64_t run_id);

// ---- discovery's search units

struct SearchUnitRecord {
    std::string unit;  // the channel query, or the hashtag with its "#"
    std::string kind;  // "query" or "hashtag"
    std::int64_t found = 0;
    std::int64_t kept = 0;
    std::int64_t dropped = 0;
};

// Adds a discovery round's units to the run's (counts of a unit seen in an
// earlier round of the run are added to).
void record_search_units(std::int64_t run_id, const std::vector<SearchUnitRecord>& units);
std::vector<SearchUnitRecord> list_search_units(const std::filesystem::path& db, std::int64_t run_id);

// Source rows and search units as a CSV file (byte-order mark, ";" as the
// spreadsheet programs of Russian locales expect) at `path`; throws on a
// failure to write.
void export_run_sources_csv(const std::filesystem::path& db, std::int64_t run_id,
                            const std::filesystem::path& path);
// The same as "csv", "xlsx" (one sheet "Источники") or "json" (an object of
// `sources` and `search_units`, counts as numbers and each reason also as its
// code), by export_format's reading of `file_format`.
void export_run_sources(const std::filesystem::path& db, std::int64_t run_id,
                        const std::filesystem::path& path, std::string_view file_format);

}  // namespace store
