// One person per Telegram user across runs and channels, and the
// specialist's own decisions about them: a status, a note, a manual score.
// The leads stay as they are (one per run and contact); triggers on `leads`
// keep the person, every username seen and the first run in step with them,
// whoever writes the lead.
#pragma once

#include "base/json_fwd.h"
#include "store/sql.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

inline constexpr const char* PERSON_NEW = "new";
inline constexpr const char* PERSON_DO_NOT_CONTACT = "do_not_contact";
// The reason on a lead decided without the AI because of that status.
inline constexpr const char* DO_NOT_CONTACT_REASON = "Не писать: так решил специалист";

struct PersonStatus {
    const char* key;
    const char* label;
};

// In the order the menus show them.
const std::vector<PersonStatus>& person_statuses();
bool is_person_status(std::string_view key);
// The label of a stored status; an unknown one reads as new.
std::string person_status_label(std::string_view key);

// Inside a write transaction: creates what is missing, back-fills people
// from the leads when the table is new; decisions are never dropped.
bool persons_kept(Connection& c);
void ensure_persons(Connection& c);

// ---- decisions (each one unit of work, time-stamped on the person's timeline)

// Returns how many people changed; an unknown status throws StoreError.
std::int64_t set_person_status(const std::vector<std::int64_t>& user_ids, const std::string& status);
void set_person_note(std::int64_t user_id, const std::string& note);
// No score clears the manual one; the AI's stays on the leads either way.
void set_person_score(std::int64_t user_id, std::optional<std::int64_t> score, const std::string& reason);
std::optional<std::int64_t> person_of_lead(std::int64_t lead_id);

// Deletes the person, their leads with texts and context, their usernames
// and timeline, and the journal's lines that name them, and keeps only a
// keyed hash of the id on the exclusion list, so collection never stores them
// again. Returns the leads removed.
std::int64_t forget_person(std::int64_t user_id);
// True when collection must not store this user (a forgotten id, or a
// username on the exclusion list).
bool collection_excluded(Connection& c, std::int64_t user_id, const std::optional<std::string>& username);
// Removes the message texts older than `days` days (the leads stay, with
// their scores and reasons). Returns the leads changed.
std::int64_t drop_old_message_texts(int days);
// privacy.keep_message_days of config.yaml: a whole number of days above 0
// drops the texts older than that; absent, 0 or anything else keeps them.
std::int64_t apply_message_retention(const base::Json& config);

// ---- read side (own read-only connection per call, as the lead views)

struct PersonEvidence {
    std::int64_t lead_id = 0;
    std::optional<std::int64_t> run_id;
    std::string run_title;
    std::string channel;
    std::string channel_username;  // with the at sign, or empty
    std::optional<std::int64_t> post_id;
    std::string time;  // day.month.year hours:minutes
    std::string stored_time;
    std::string source_label;
    std::string text;
    std::optional<std::int64_t> score;
    std::string reason;
    std::string link;
};

struct PersonEvent {
    std::string time;  // day.month.year hours:minutes
    std::string stored_time;
    std::string text;
};

struct PersonCard {
    std::int64_t user_id = 0;
    std::string name;
    std::string username;                // newest, with the at sign, or "—"
    std::vector<std::string> usernames;  // every one seen, newest first
    std::string status;
    std::string status_label;
    std::string note;
    std::optional<std::int64_t> manual_score;
    std::string manual_reason;
    std::vector<PersonEvidence> evidence;  // newest first
    std::vector<PersonEvent> events;       // newest first
    std::vector<std::int64_t> runs;        // the runs they appeared in, newest first
};

std::optional<PersonCard> person_card(const std::filesystem::path& db, std::int64_t user_id);

struct PersonRow {
    std::int64_t user_id = 0;
    std::string name;
    std::string username;
    std::string status;
    std::string status_label;
    std::string note;
    std::optional<std::int64_t> score;  // the manual one, else the best of the AI's
    std::int64_t leads = 0;
    std::string last_seen;
};

// People with the status (all when empty), latest seen first.
std::vector<PersonRow> list_persons(const std::filesystem::path& db, const std::string& status = {});
// Each status with its number of people, in the menus' order.
std::vector<std::pair<PersonStatus, std::int64_t>> person_status_counts(const std::filesystem::path& db);

// HMAC-SHA256 of `text` under `key`, in lower-case hex: how an id is shown
// where the person must not be named.
std::string keyed_hash(const std::string& key, const std::string& text);

}  // namespace store
