// The help page's navigation, its link buttons and the help prompt.
#include "desktop/help_page.h"

#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>

#include <gtest/gtest.h>

namespace {

QStackedWidget* help_stack(desktop::HelpPageView& page) {
    return desktop_test::child<QStackedWidget>(page, "helpStack");
}

QString section_title(desktop::HelpPageView& page) {
    auto* title = help_stack(page)->currentWidget()->findChild<QLabel*>("helpSectionTitle");
    return title ? title->text() : QString();
}

QPushButton* nav_button(desktop::HelpPageView& page, const char* key) {
    return desktop_test::child<QPushButton>(page, (std::string("helpButton_") + key).c_str());
}

QString checked_nav_text(desktop::HelpPageView& page) {
    for (auto* b : page.findChildren<QPushButton*>())
        if (b->objectName().startsWith("helpButton_") && b->isChecked()) return b->text();
    return {};
}

TEST(HelpPage, SectionsNavigationAndLinks) {
    desktop_test::ensure_application();
    desktop_test::RecordedPrompts prompts;
    desktop::HelpPageView page;
    page.resize(1100, 400);  // short enough for a long section to scroll
    page.show();
    EXPECT_EQ(page.current_section(), "program");
    EXPECT_EQ(section_title(page), "О программе");
    EXPECT_TRUE(nav_button(page, "program")->isChecked());

    struct Case {
        QString key, button, title;
    } cases[] = {{"telegram_api", "Telegram API", "Как получить API ID и API Hash для Telegram"},
                 {"search", "Поиск и настройки", "Поиск и настройки"},
                 {"problems", "Частые проблемы", "Частые проблемы"},
                 {"no_such_section", "О программе", "О программе"}};
    for (const auto& c : cases) {
        page.show_help_section(c.key);
        EXPECT_EQ(section_title(page), c.title);
        EXPECT_EQ(checked_nav_text(page), c.button);
    }

    // A click on a navigation button shows that section; showing it again
    // starts at the top.
    nav_button(page, "search")->click();
    EXPECT_EQ(page.current_section(), "search");
    auto* scroll = qobject_cast<QScrollArea*>(help_stack(page)->currentWidget());
    ASSERT_NE(scroll, nullptr);
    QApplication::processEvents();
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    page.show_help_section("program");
    page.show_help_section("search");
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);

    page.show_help_section("telegram_api");
    const auto sub_titles =
        desktop_test::child<QWidget>(page, "help_search")->findChildren<QLabel*>("helpSubsectionTitle");
    ASSERT_EQ(sub_titles.size(), 2);
    EXPECT_EQ(sub_titles[0]->text(), "Поля запуска");
    EXPECT_EQ(sub_titles[1]->text(), "Лимиты и скорость");
    EXPECT_EQ(help_stack(page)->currentWidget()->findChildren<QFrame*>("helpMockup").size(), 3);
    for (auto* b : page.findChildren<QPushButton*>()) {
        if (b->text() == "Открыть официальную инструкцию Telegram" || b->text() == "Открыть my.telegram.org")
            b->click();
    }
    ASSERT_EQ(prompts.opened.size(), 2u);
    EXPECT_EQ(prompts.opened[0].scheme(), "https");
    EXPECT_EQ(prompts.opened[0].host(), "my.telegram.org");
    EXPECT_EQ(prompts.opened[1].host(), "core.telegram.org");
}

TEST(HelpPage, PromptOpensTheInstructionOnlyWhenAsked) {
    desktop_test::ensure_application();
    desktop_test::RecordedPrompts prompts;
    int opened = 0;
    // One answer is used per dialog, in order: the first declines and leaves the counter at 0, the
    // second accepts and makes it 1.
    prompts.answers = {false, true};
    desktop::show_help_dialog(nullptr, [&] { ++opened; });
    EXPECT_EQ(opened, 0);
    desktop::show_help_dialog(nullptr, [&] { ++opened; });
    EXPECT_EQ(opened, 1);
    // A declined prompt is recorded too, hence two entries.
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[0].title, "Помощь Zentrik");
    EXPECT_TRUE(prompts.shown[0].text.startsWith("Нужна настройка Telegram?\n"));
}

}  // namespace
