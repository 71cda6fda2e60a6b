// The one style sheet of the main window; dialogs opened from the window
// inherit it.
#pragma once

#include "desktop/ui_scale.h"

#include <string>

namespace desktop {

inline constexpr const char* UI_FONT_FAMILY = "Segoe UI";

// The sheet with its four scaled sizes (base, small, metric, title) filled in;
// the help section titles keep their fixed 11 points.
std::string window_style_sheet(const FontSizes& sizes);

}  // namespace desktop
