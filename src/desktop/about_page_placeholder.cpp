// Until the help page lands.
#include "desktop/pages.h"
#include "desktop/zentrik_window.h"

#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace desktop {

namespace {

class PlaceholderHelpPage final : public HelpPage {
  public:
    explicit PlaceholderHelpPage(ZentrikQtWindow& window) : window_(window) {
        (new QVBoxLayout(this))->addWidget(new QLabel("Справка"));
    }
    void show_help_dialog() override {}
    void open_help_page() override { window_.page_stack()->setCurrentIndex(ZentrikQtWindow::page_help); }

  private:
    ZentrikQtWindow& window_;
};

}  // namespace

HelpPage* _create_about_page(ZentrikQtWindow& window) {
    return new PlaceholderHelpPage(window);
}

}  // namespace desktop
