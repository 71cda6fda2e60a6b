// The history shows every run with its live lead counts. Counting them from
// the leads on each refresh reads every lead of every run (about a second at
// a million leads), so the database keeps them per run itself: triggers on
// `leads` change the run's row of `run_lead_counts` in the same transaction
// as the lead, whoever writes it. (A lead that INSERT OR REPLACE overwrites
// leaves without a delete trigger, so leads are never written that way.)
#pragma once

#include "store/sql.h"

#include <cstdint>
#include <map>
#include <optional>

namespace store {

struct RunLeadCounts {
    std::int64_t found = 0;      // leads of the run
    std::int64_t checked = 0;    // with a score
    std::int64_t qualified = 0;  // with a qualifying score
    std::int64_t shown = 0;      // qualified with a username that is not empty

    bool operator==(const RunLeadCounts&) const = default;
};

// True when the table and all its triggers are in the file in their current
// form, so the table holds the counts of the leads as they are.
bool run_lead_counts_kept(Connection& c);

// Inside a write transaction: when the table or a trigger is missing or of
// another form (a database of an earlier version, or a rebuilt leads table,
// which takes its triggers with it), recounts every run from the leads and puts the
// triggers back. Does nothing when run_lead_counts_kept.
void ensure_run_lead_counts(Connection& c);

// The kept counts of every run that has or had leads; nothing when the file
// does not keep them (read them from the leads then).
std::optional<std::map<std::int64_t, RunLeadCounts>> read_run_lead_counts(Connection& c);

// The counts of one run straight from its leads.
RunLeadCounts count_run_leads(Connection& c, std::int64_t run_id);

}  // namespace store
