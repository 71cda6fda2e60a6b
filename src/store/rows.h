// Reading records from result rows, for code that runs its own SELECTs (the
// views). Select the matching *_COLUMNS list first, then call read_*(st, 0).
#pragma once

#include "store/models.h"
#include "store/sql.h"

namespace store {

extern const char* const CHAT_COLUMNS;           // 13 columns, table order
extern const char* const LEAD_COLUMNS;           // 18 columns, table order
extern const char* const PARSE_SESSION_COLUMNS;  // 8 columns
extern const char* const SEARCH_RUN_COLUMNS;     // 11 columns
extern const char* const BLACKLIST_COLUMNS;      // 4 columns

Chat read_chat(const Statement& st, int first = 0);
Lead read_lead(const Statement& st, int first = 0);
ParseSession read_parse_session(const Statement& st, int first = 0);
SearchRun read_search_run(const Statement& st, int first = 0);
Blacklist read_blacklist(const Statement& st, int first = 0);

}  // namespace store
