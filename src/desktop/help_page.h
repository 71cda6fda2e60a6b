// The built-in help: sections listed on the left, one section at a time on
// the right, and the short prompt box that points the user to it. Static
// text built once; two buttons open Telegram's own pages in the browser.
#pragma once

#include "desktop/pages.h"

#include <map>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QButtonGroup;
class QFrame;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace desktop {

inline constexpr const char* TELEGRAM_API_SITE = "my.telegram.org";
inline constexpr const char* TELEGRAM_API_SITE_URL = "https://my.telegram.org";
inline constexpr const char* TELEGRAM_API_ID_DOCS_URL = "https://core.telegram.org/api/obtaining_api_id";

void open_external_url(const QString& url);

// The help page (`_create_about_page`); it opens on the "program" section.
// Tests find its parts by object name: the stack "helpStack", each section's
// page "help_<key>" and its navigation button "helpButton_<key>".
class HelpPageView : public HelpPage {
    Q_OBJECT
  public:
    // `show_page` brings the help page up in the window.
    explicit HelpPageView(std::function<void()> show_page = {}, QWidget* parent = nullptr);

    // The connection help prompt; "Открыть инструкцию" opens the help page.
    void show_help_dialog() override;
    // Shows the help page on its first section.
    void open_help_page() override;
    void open_help_page(const QString& section);

    // Shows the section (`program` for an unknown key), checks its button and
    // scrolls it back to the top.
    void show_help_section(const QString& section);
    QString current_section() const;

  private:
    QStackedWidget* help_stack_ = nullptr;
    std::map<QString, int> help_section_indexes_;
    std::map<QString, QPushButton*> help_buttons_;
    QButtonGroup* help_group_ = nullptr;

    struct Subsection {
        QString title;
        QStringList paragraphs;
        std::vector<QWidget*> extra_widgets;
    };
    QWidget* _help_page(const QString& title, const QStringList& paragraphs,
                        const std::vector<QWidget*>& extra_widgets,
                        const std::vector<Subsection>& subsections);
    QFrame* _help_section(const QString& title, const QStringList& paragraphs);
    QFrame* _help_subsection(const QString& title, const QStringList& paragraphs,
                             const std::vector<QWidget*>& extra_widgets);
    QFrame* _help_mockup(const QString& title, const QStringList& rows);
    QPushButton* _link_button(const QString& text, const QString& url);

    void add_section(const QString& key, const QString& button, QWidget* page);
    std::function<void()> show_page_;
};

// The "Помощь Zentrik" prompt; calls `open_help` when the user chose to open
// the instruction.
void show_help_dialog(QWidget* parent, const std::function<void()>& open_help);

}  // namespace desktop
