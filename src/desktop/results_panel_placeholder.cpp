// Until the results panel lands: the live view as its only face.
#include "desktop/pages.h"

#include <QLabel>
#include <QStackedLayout>

namespace desktop {

namespace {

// Both faces sit on one stacked layout, and a run's start or end only flips between them.
class PlaceholderResultsPanel final : public ResultsPanel {
  public:
    explicit PlaceholderResultsPanel(QWidget* live_panel) {
        auto* stack = new QStackedLayout(this);
        // The order of adding fixes the page numbers used below: 0 is the history label, 1 the
        // live view. Swapping these two lines would swap the faces.
        stack->addWidget(new QLabel("История поисков"));
        stack->addWidget(live_panel);
        stack_ = stack;
    }
    void set_results_mode(bool running) override { stack_->setCurrentIndex(running ? 1 : 0); }
    void refresh_history() override {}
    void refresh_leads() override {}
    void show_history() override { stack_->setCurrentIndex(0); }
    void open_latest_run() override {}
    void set_only_latest_run(bool) override {}
    void export_current() override {}

  private:
    QStackedLayout* stack_ = nullptr;
};

}  // namespace

// The window argument is unused, and the panel is returned without a parent, so the receiver must
// give it an owner.
ResultsPanel* _create_results_panel(ZentrikQtWindow&, QWidget* live_panel) {
    return new PlaceholderResultsPanel(live_panel);
}

}  // namespace desktop
