// What the window shows, as one typed record: the face of the results
// panel, the filters of the opened run and the look of the tables. The
// window owns it; the search page and the results panel read and set it.
// GUI thread only.
#pragma once

#include "store/lead_views.h"

namespace desktop {

enum class ResultsFace { History, Leads, Live };
enum class TableDensity { Normal, Compact };

struct ViewState {
    ResultsFace face = ResultsFace::History;
    // The filters as the lead views read them; runId is the opened run.
    store::LeadFilters filters;
    TableDensity density = TableDensity::Normal;
    double ui_scale = 1.0;
};

}  // namespace desktop
