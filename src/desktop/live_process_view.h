// The live process view, the results panel's third face while a run works:
// four figures, the "now" line and the table of the latest process events.
// It only draws what it is handed; the search page's poll reads the run.
// GUI thread only; its widgets are its own (tests find them by object name:
// the figures' boxes "liveStage", "liveKeywords", "liveChannels",
// "liveCollected", the line "liveDetail", the table "liveLog").
#pragma once

#include "app/events.h"
#include "desktop/live_events.h"

#include <QWidget>

#include <array>
#include <string>
#include <vector>

class QLabel;
class QTableWidget;

namespace desktop {

class LiveProcessView : public QWidget {
  public:
    explicit LiveProcessView(QWidget* parent = nullptr);

    void show_summary(const LiveSummary& summary);
    // Redraws the table from `events` unless they are the ones last drawn
    // with the same `full` flag; true when it did.
    bool show_events(const std::vector<app::ProcessEvent>& events, bool full);
    // The next show_events redraws whatever it is handed.
    void forget_shown() { shown_ = {}; }
    // The time and type columns grow with the fonts.
    void set_ui_scale(double scale);
    QTableWidget* table() const { return table_; }

  private:
    struct Shown {
        bool full = false;
        std::vector<std::array<std::string, 3>> events;  // time, stage, message
        bool operator==(const Shown&) const = default;
    };

    QLabel* stage_ = nullptr;
    QLabel* keywords_ = nullptr;
    QLabel* channels_ = nullptr;
    QLabel* collected_ = nullptr;
    QLabel* detail_ = nullptr;
    QTableWidget* table_ = nullptr;
    void apply_column_widths();

    Shown shown_;
    double ui_scale_ = 1.0;
};

}  // namespace desktop
