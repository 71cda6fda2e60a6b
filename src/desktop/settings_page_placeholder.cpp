// Until the settings page lands.
#include "desktop/pages.h"

#include <QLabel>
#include <QVBoxLayout>

namespace desktop {

namespace {

class PlaceholderSettingsPage final : public SettingsPage {
  public:
    // The layout installs itself on the page, and addWidget makes the page the label's parent, so
    // both are deleted with it.
    PlaceholderSettingsPage() { (new QVBoxLayout(this))->addWidget(new QLabel("Настройки")); }
    void refresh_settings() override {}
    void show_connection_check_started() override {}
    void set_keywords_text(const std::string&) override {}
};

}  // namespace

SettingsPage* _create_settings_page(ZentrikQtWindow&) {
    // Made without a parent, so the caller has to own it.
    return new PlaceholderSettingsPage;
}

}  // namespace desktop
