// The console dashboard prints the number of leads and of each qualification
// state. Counting them reads a whole index (tens of milliseconds at a million
// leads, most of a one-shot process), so the database keeps them itself:
// triggers on `leads` change the rows of `lead_status_counts` in the same
// transaction as the lead, whoever writes it. One row per state the dashboard
// shows ("new", "queued", "skipped") and "" for every lead.
#pragma once

#include "store/sql.h"

#include <cstdint>
#include <optional>

namespace store {

struct LeadStatusCounts {
    std::int64_t total = 0;
    std::int64_t new_leads = 0;
    std::int64_t queued = 0;
    std::int64_t skipped = 0;

    bool operator==(const LeadStatusCounts&) const = default;
};

// True when the table and all its triggers are in the file in their current form.
bool lead_status_counts_kept(Connection& c);

// Inside a write transaction: when the table or a trigger is missing or of
// another form, recounts the leads and puts the triggers back. Does nothing
// when lead_status_counts_kept.
void ensure_lead_status_counts(Connection& c);

// The kept counts; nothing when the file does not keep them.
std::optional<LeadStatusCounts> read_lead_status_counts(Connection& c);

}  // namespace store
