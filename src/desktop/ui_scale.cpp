/*
 * Turns an interface scale into font sizes and row heights, and moves a scale along the fixed
 * UI_SCALES list.
 */
#include "desktop/ui_scale.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace desktop {

namespace {

// Rounds halves to the even neighbour whatever rounding mode the process has.
int round_half_even(double value) {
    const int saved = std::fegetround();
    // nearbyint follows the current rounding mode, so the mode is set for this one call and then
    // restored.
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(saved);
    return static_cast<int>(rounded);
}

}  // namespace

FontSizes font_sizes(double scale) {
    return FontSizes{
        std::max(8, round_half_even(9 * scale)),
        std::max(8, round_half_even(8 * scale)),
        std::max(9, round_half_even(10 * scale)),
        std::max(13, round_half_even(15 * scale)),
    };
}

double clamp_ui_scale(double scale) {
    return std::clamp(scale, MIN_UI_SCALE, MAX_UI_SCALE);
}

std::size_t nearest_ui_scale(double scale) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < UI_SCALES.size(); ++i) {
        // The strict comparison keeps the lower entry on a tie.
        if (std::abs(UI_SCALES[i] - scale) < std::abs(UI_SCALES[best] - scale)) best = i;
    }
    return best;
}

double stepped_ui_scale(double current, double delta) {
    std::size_t i = nearest_ui_scale(current);
    // Only the sign of delta counts: 0.1 from 1.1 gives 1.25, while zero or a negative value steps
    // down.
    if (delta > 0) {
        i = std::min(i + 1, UI_SCALES.size() - 1);
    } else if (i > 0) {
        --i;
    }
    return UI_SCALES[i];
}

int row_height(TableKind kind, bool compact, double scale) {
    int base = 0;
    if (kind == TableKind::LiveLog) {
        base = compact ? 24 : 30;
    } else {
        base = compact ? 26 : 34;
    }
    // A compact live log at 0.9 gives 24 × 0.9 = 21.6, cut to 21 and raised to 22.
    return std::max(MIN_ROW_HEIGHT, static_cast<int>(base * scale));
}

}  // namespace desktop
