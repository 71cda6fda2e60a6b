// The pages and panels that the main window holds. Each is a widget class in
// its own file, built by the factory below; the window creates them once in
// its layout, owns them through Qt's parent chain, and calls them through
// these members only.
#pragma once

#include <QWidget>

#include <string>

namespace desktop {

class ZentrikQtWindow;

// The right-hand panel of the search page: run history, the leads of one run,
// and the live process view (handed in by the window) as its third face.
class ResultsPanel : public QWidget {
  public:
    using QWidget::QWidget;

    // Chooses the face: live while `running`, else the leads of the selected
    // run in leads mode, else the history.
    virtual void set_results_mode(bool running) = 0;
    virtual void refresh_history() = 0;
    virtual void refresh_leads() = 0;
    virtual void show_history() = 0;
    virtual void open_latest_run() = 0;
    virtual void set_only_latest_run(bool enabled) = 0;
    virtual void export_current() = 0;
    // Ctrl+F: the filters of an opened run, else the history table.
    virtual void focus_filters() = 0;
};
ResultsPanel* _create_results_panel(ZentrikQtWindow& window, QWidget* live_panel);

class SettingsPage : public QWidget {
  public:
    using QWidget::QWidget;

    virtual void refresh_settings() = 0;
    // A background Telegram check has started: the status and session labels say so.
    virtual void show_connection_check_started() = 0;
    // The keyword editor of this page, when it does not have keyboard focus.
    virtual void set_keywords_text(const std::string& text) = 0;
};
SettingsPage* _create_settings_page(ZentrikQtWindow& window);

class HelpPage : public QWidget {
  public:
    using QWidget::QWidget;

    virtual void show_help_dialog() = 0;
    // Shows the help page in the window's page stack.
    virtual void open_help_page() = 0;
};
HelpPage* _create_about_page(ZentrikQtWindow& window);

}  // namespace desktop
