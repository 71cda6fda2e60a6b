// Columns that share a table's width by weight. Each column has a preferred
// width (the 100 % interface's) and a floor; while the viewport holds every
// preferred width the last column takes the rest, otherwise every column
// gives up the same share of what it has above its floor. Key columns keep
// a floor that shows their header whole; the others may go down to a
// narrow strip (their cells keep the full text as tooltip). The widths grow
// with the interface scale and follow every resize of the viewport.
//
// The table's "keyColumns" property lists the key columns, for the layout
// check of the tests and the screenshots. GUI thread only.
#pragma once

#include <functional>
#include <vector>

class QTableWidget;

namespace desktop {

struct ColumnSpec {
    int preferred = 100;  // at 100 %
    bool key = false;
};

// The widths for a viewport of `width` pixels; `header` gives the width a
// column's header text needs.
std::vector<int> fit_column_widths(const std::vector<ColumnSpec>& specs, const std::vector<int>& header,
                                   int width, double scale);

// Keeps `table`'s columns fitted to its viewport from now on.
void fit_columns(QTableWidget* table, std::vector<ColumnSpec> specs, std::function<double()> scale);

}  // namespace desktop
