#include "desktop/ui_scale.h"

#include "desktop/style_sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace desktop {
namespace {

// Exact halves go to the even neighbour: 15 * 1.1 = 16.5 gives 16, 10 * 1.25 = 12.5 gives 12, but
// 15 * 0.9 = 13.5 gives 14. The small size does not drop below 8, though 8 * 0.9 is 7.2.
TEST(UiScale, FontSizesRoundHalvesToEven) {
    struct Case {
        double scale;
        FontSizes sizes;
    };
    const Case cases[] = {
        {0.9, {8, 8, 9, 14}},
        {1.0, {9, 8, 10, 15}},
        {1.1, {10, 9, 11, 16}},
        {1.25, {11, 10, 12, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const auto sizes = font_sizes(c.scale);
        EXPECT_EQ(sizes.base, c.sizes.base);
        EXPECT_EQ(sizes.small, c.sizes.small);
        EXPECT_EQ(sizes.metric, c.sizes.metric);
        EXPECT_EQ(sizes.title, c.sizes.title);
    }
}

// Fractions are cut, not rounded: 34 * 1.25 = 42.5 gives 42. The live compact row shows the floor,
// since 24 * 0.9 = 21.6 would be cut to 21 but stays at 22.
TEST(UiScale, RowHeightsTruncateAndKeepTheFloor) {
    struct Case {
        double scale;
        int data_normal, data_compact, live_normal, live_compact;
    };
    const Case cases[] = {
        {0.9, 30, 23, 27, 22},
        {1.0, 34, 26, 30, 24},
        {1.1, 37, 28, 33, 26},
        {1.25, 42, 32, 37, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(row_height(TableKind::Data, false, c.scale), c.data_normal);
        EXPECT_EQ(row_height(TableKind::Data, true, c.scale), c.data_compact);
        EXPECT_EQ(row_height(TableKind::LiveLog, false, c.scale), c.live_normal);
        EXPECT_EQ(row_height(TableKind::LiveLog, true, c.scale), c.live_compact);
    }
}

TEST(UiScale, StepsThroughTheMenuScalesAndStopsAtTheEnds) {
    struct Case {
        double current, delta, expected;
    };
    const Case cases[] = {
        {1.0, 0.1, 1.1},  {1.1, 0.1, 1.25},  {1.25, 0.1, 1.25},
        {0.9, -0.1, 0.9}, {1.25, -0.1, 1.1}, {1.04, 0.1, 1.1},  // from the nearest entry
        {1.0, 5.0, 1.1},                                        // only the direction counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_DOUBLE_EQ(stepped_ui_scale(c.current, c.delta), c.expected);
    }
    EXPECT_DOUBLE_EQ(clamp_ui_scale(2.0), 1.25);
    EXPECT_DOUBLE_EQ(clamp_ui_scale(0.5), 0.9);
}

TEST(StyleSheet, ScaledSizesReplaceTheBaseOnesAndHelpTitlesStayFixed) {
    const auto sheet = window_style_sheet(font_sizes(1.25));
    EXPECT_NE(sheet.find("QLabel#pageTitle {\n    font-size: 19pt;"), std::string::npos);
    EXPECT_NE(sheet.find("QLabel#liveMetricCaption {\n    color: #4b5563;\n    font-size: 10pt;"),
              std::string::npos);
    EXPECT_NE(sheet.find("QLabel#liveMetricValue {\n    color: #111111;\n    font-size: 12pt;"),
              std::string::npos);
    EXPECT_NE(sheet.find("QLabel#helpSectionTitle {\n    font-size: 11pt;"), std::string::npos);
    // A literal {base} left in the sheet would mean that a size placeholder was never filled in.
    EXPECT_EQ(sheet.find('{' + std::string("base}")), std::string::npos);
}

// The colour after `key` in the rule that starts with `rule`, as 0xRRGGBB.
unsigned sheet_colour(const std::string& sheet, const std::string& rule, const std::string& key) {
    const auto at = sheet.find(rule + " {");
    if (at == std::string::npos) return 0x1000000;
    const auto end = sheet.find('}', at);
    const auto k = sheet.find(key + ": #", at);
    if (k == std::string::npos || k > end) return 0x1000000;
    return static_cast<unsigned>(std::stoul(sheet.substr(k + key.size() + 3, 6), nullptr, 16));
}

double luminance(unsigned rgb) {
    const auto channel = [](unsigned v) {
        const double c = v / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(rgb >> 16 & 0xFF) + 0.7152 * channel(rgb >> 8 & 0xFF) +
           0.0722 * channel(rgb & 0xFF);
}

double contrast(unsigned a, unsigned b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(StyleSheet, TheProgressTextIsReadableOnTheChunkAndBesideIt) {
    const auto sheet = window_style_sheet(font_sizes(1.0));
    const unsigned text = sheet_colour(sheet, "QProgressBar", "color");
    const unsigned chunk = sheet_colour(sheet, "QProgressBar::chunk", "background");
    const unsigned rest = sheet_colour(sheet, "QProgressBar", "background");
    ASSERT_LT(text, 0x1000000u);
    ASSERT_LT(chunk, 0x1000000u);
    ASSERT_LT(rest, 0x1000000u);
    EXPECT_GE(contrast(text, chunk), 4.5);
    EXPECT_GE(contrast(text, rest), 4.5);
    EXPECT_NEAR(contrast(0x000000, 0xFFFFFF), 21.0, 1e-9);  // the measure itself
}

}  // namespace
}  // namespace desktop
