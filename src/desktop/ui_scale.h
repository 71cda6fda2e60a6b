// Interface scale and table density: the font sizes and row heights that
// follow from them. Pure arithmetic, so that the window and its tests agree.
#pragma once

#include <array>
#include <string_view>

namespace desktop {

inline constexpr std::array<double, 4> UI_SCALES{0.9, 1.0, 1.1, 1.25};
inline constexpr double MIN_UI_SCALE = 0.9;
inline constexpr double MAX_UI_SCALE = 1.25;

struct FontSizes {
    int base = 9;
    int small = 8;
    int metric = 10;
    int title = 15;
};

// Sizes in points; halves round to the even neighbour (15 × 0.9 gives 14).
FontSizes font_sizes(double scale);

double clamp_ui_scale(double scale);
// The index into UI_SCALES nearest to `scale`.
std::size_t nearest_ui_scale(double scale);
// One step up (delta > 0) or down through UI_SCALES from the entry nearest to
// `current`, stopping at either end.
double stepped_ui_scale(double current, double delta);

enum class TableKind {
    Data,     // history, results and readiness tables
    LiveLog,  // the live process log
};

inline constexpr int MIN_ROW_HEIGHT = 22;
// The base height (34/26 for data tables, 30/24 for the live log) times the
// scale, truncated, never below MIN_ROW_HEIGHT.
int row_height(TableKind kind, bool compact, double scale);

}  // namespace desktop
