#include "desktop/help_page.h"

#include "desktop/prompts.h"
#include "desktop/zentrik_window.h"
#include "zentrik_version.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace desktop {
namespace {

QLabel* label(const QString& text, const char* object_name, QWidget* parent, bool wrap = true) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(object_name);
    l->setWordWrap(wrap);
    return l;
}

}  // namespace

void open_external_url(const QString& url) {
    prompts().open_url(QUrl(url));
}

QFrame* HelpPageView::_help_section(const QString& title, const QStringList& paragraphs) {
    auto* frame = new QFrame;
    frame->setObjectName("helpSection");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);
    layout->addWidget(label(title, "helpSectionTitle", frame));
    for (const QString& p : paragraphs) layout->addWidget(label(p, "helpText", frame));
    return frame;
}

QFrame* HelpPageView::_help_subsection(const QString& title, const QStringList& paragraphs,
                                       const std::vector<QWidget*>& extra_widgets) {
    auto* frame = new QFrame;
    frame->setObjectName("helpSubsection");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(7);
    layout->addWidget(label(title, "helpSubsectionTitle", frame));
    for (const QString& p : paragraphs) layout->addWidget(label(p, "helpText", frame));
    for (QWidget* w : extra_widgets) layout->addWidget(w);
    return frame;
}

QFrame* HelpPageView::_help_mockup(const QString& title, const QStringList& rows) {
    auto* frame = new QFrame;
    frame->setObjectName("helpMockup");
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
    layout->addWidget(label(title, "helpMockupTitle", frame));
    for (const QString& r : rows) layout->addWidget(label(r, "helpMockupRow", frame));
    return frame;
}

QPushButton* HelpPageView::_link_button(const QString& text, const QString& url) {
    auto* button = new QPushButton(text);
    connect(button, &QPushButton::clicked, button, [url] { open_external_url(url); });
    return button;
}

QWidget* HelpPageView::_help_page(const QString& title, const QStringList& paragraphs,
                                  const std::vector<QWidget*>& extra_widgets,
                                  const std::vector<Subsection>& subsections) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 10, 0);
    layout->setSpacing(12);
    QFrame* section = _help_section(title, paragraphs);
    // Link buttons keep their own width, as the header's does.
    for (QWidget* w : extra_widgets) {
        section->layout()->addWidget(w);
        if (qobject_cast<QPushButton*>(w)) section->layout()->setAlignment(w, Qt::AlignLeft);
    }
    layout->addWidget(section);
    for (const auto& sub : subsections)
        layout->addWidget(_help_subsection(sub.title, sub.paragraphs, sub.extra_widgets));
    layout->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

void HelpPageView::add_section(const QString& key, const QString& button_text, QWidget* page) {
    page->setObjectName("help_" + key);
    const int index = help_stack_->addWidget(page);
    help_section_indexes_[key] = index;
    auto* button = new QPushButton(button_text);
    button->setObjectName("helpButton_" + key);
    button->setCheckable(true);
    button->setProperty("helpNav", true);
    button->setFixedHeight(34);
    help_group_->addButton(button, index);
    help_buttons_[key] = button;
    connect(button, &QPushButton::clicked, this, [this, key] { show_help_section(key); });
}

HelpPageView::HelpPageView(std::function<void()> show_page, QWidget* parent)
    : HelpPage(parent), show_page_(std::move(show_page)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 20);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->addWidget(label("Справка Zentrik", "pageTitle", this, false));
    heading->addWidget(
        label("Базовая инструкция по настройке Telegram, запуску поиска и работе с результатами.", "helpText",
              this));
    header->addLayout(heading, 1);
    QPushButton* site = _link_button(QString("Открыть ") + TELEGRAM_API_SITE, TELEGRAM_API_SITE_URL);
    site->setParent(this);
    header->addWidget(site, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto* body = new QHBoxLayout;
    body->setSpacing(14);
    auto* nav = new QFrame(this);
    nav->setObjectName("helpNav");
    nav->setFixedWidth(250);
    auto* nav_layout = new QVBoxLayout(nav);
    nav_layout->setContentsMargins(8, 8, 8, 8);
    nav_layout->setSpacing(4);
    nav_layout->addWidget(label("Разделы", "helpMockupTitle", nav));
    help_stack_ = new QStackedWidget(this);
    help_stack_->setObjectName("helpStack");
    help_group_ = new QButtonGroup(this);
    help_group_->setExclusive(true);
    body->addWidget(nav);
    body->addWidget(help_stack_, 1);
    layout->addLayout(body, 1);

    add_section(
        "program", "О программе",
        _help_page("О программе",
                   {"Zentrik ищет подходящие Telegram-каналы по вашим ключевым словам.",
                    "Потом приложение собирает людей из комментариев и описаний каналов.",
                    "После этого контакты получают score и понятную квалификацию.",
                    "Готовый результат можно открыть в истории поиска и экспортировать в XLSX, CSV или JSON.",
                    QString("Версия ") + ZENTRIK_VERSION + "."},
                   {}, {}));

    add_section(
        "telegram_api", "Telegram API",
        _help_page(
            "Как получить API ID и API Hash для Telegram",
            {QString("Откройте сайт ") + TELEGRAM_API_SITE +
                 " и войдите в него по номеру телефона вашего Telegram-аккаунта.",
             "Нажмите API development tools.",
             "Если приложение еще не создано, заполните форму: App title можно указать Zentrik, Short name - "
             "zentrik, Platform - Desktop.",
             "Если не получается создать API ID и API Hash, попробуйте сделать это с телефона, где стоит "
             "SIM-карта с "
             "номером Telegram, и через мобильный интернет, а не через Wi-Fi.",
             "После сохранения Telegram покажет две строки: api_id и api_hash. Их нужно скопировать в "
             "настройки "
             "Zentrik.",
             "В Zentrik откройте Настройки, вставьте API ID, телефон и API Hash, нажмите Сохранить Telegram, "
             "затем "
             "Авторизовать.",
             "Если QR-код долго не появляется или Telegram пишет, что QR неверный, сначала проверьте дату, "
             "время и "
             "часовой пояс Windows.",
             "После исправления времени полностью закройте Zentrik, откройте снова и запросите новый QR-код. "
             "Старый "
             "QR после смены времени может быть недействительным."},
            {_help_mockup("Где искать данные на сайте Telegram",
                          {TELEGRAM_API_SITE, "API development tools", "App api_id -> вставить в поле API ID",
                           "App api_hash -> вставить в поле API Hash"}),
             _help_mockup(
                 "Куда вставлять в Zentrik",
                 {"Настройки -> Telegram-аккаунт", "API ID: число из Telegram", "Телефон: ваш номер Telegram",
                  "API Hash: длинная строка из Telegram", "Сохранить Telegram -> Авторизовать"}),
             _help_mockup(
                 "Если QR-вход не работает",
                 {"Параметры Windows -> Время и язык -> Дата и время",
                  "Включить авто-время и правильный часовой пояс", "Нажать «Синхронизировать сейчас»",
                  "Закрыть Zentrik полностью", "Открыть Zentrik и запросить новый QR-код",
                  "Сканировать новый QR сразу после появления"}),
             _link_button("Открыть официальную инструкцию Telegram", TELEGRAM_API_ID_DOCS_URL)},
            {}));

    add_section(
        "search", "Поиск и настройки",
        _help_page(
            "Поиск и настройки",
            {"Откройте вкладку Парсер.",
             "Введите название поиска. Например: Психологи Москва или Ремонт квартир.",
             "Введите ключевые слова, каждое с новой строки.",
             "Оставьте включенными Комментарии и Описания каналов, если нужны оба источника контактов.",
             "Включите Группы, чтобы читать и открытые чаты и форумы, где люди просят посоветовать "
             "специалиста: каждое такое сообщение становится кандидатом, тема форума видна рядом с "
             "названием группы.",
             "Нажмите Запустить. Во время работы смотрите блок Ход поиска: там видно, что сейчас делает "
             "приложение.",
             "Когда поиск завершится, результат появится в списке. Старые запуски можно открыть из истории."},
            {},
            {{"Поля запуска",
              {"Название поиска — человеческое имя запуска. Оно нужно, чтобы потом легко найти запуск в "
               "истории.",
               "Каналы подбираются автоматически. Zentrik сначала ищет запас вариантов, отбрасывает мусорные "
               "и "
               "нерелевантные источники, затем берет в работу лучшие каналы по текущим словам.",
               "Если контактов для квалификации пока не хватает, приложение берет следующую пачку подходящих "
               "каналов. "
               "Чужие ниши не подмешиваются.",
               "Zentrik автоматически смотрит до 100 комментариев под постом. Этого обычно хватает, чтобы "
               "набрать "
               "контакты без слишком долгого запуска.",
               "Если контактов после первой пачки каналов мало, приложение берет следующую пачку подходящих "
               "каналов, "
               "а не перегружает один канал слишком глубоким чтением."},
              {_help_mockup(
                  "Практичные значения",
                  {"Быстро проверить идею: 300-500 контактов на проверку",
                   "Если контактов мало: Zentrik сам доберет их из следующих подходящих каналов"})}},
             {"Лимиты и скорость",
              {"Telegram может вернуть FloodWait, если слишком часто искать каналы или читать комментарии. "
               "Zentrik "
               "ловит этот ответ и ждет столько секунд, сколько попросил Telegram.",
               "Поиск источников идет по ключевым словам с паузой 2-4 секунды между словами. Это снижает "
               "риск "
               "лимитов, но при большом числе слов запуск все равно будет длиннее.",
               "Сбор комментариев идет параллельно по 3 каналам. Это умеренный режим: быстрее, чем по одному "
               "каналу, "
               "но без агрессивной нагрузки.",
               "Под каждым постом есть пауза 0.3-0.6 секунды. Это снижает риск Telegram-пауз и делает запуск "
               "стабильнее.",
               "Проверка контактов идет параллельно, поэтому большой запуск может занять время.",
               "Когда контактов достаточно, Zentrik переходит к проверке и не читает лишние каналы."},
              {}}}));

    add_section(
        "problems", "Частые проблемы",
        _help_page(
            "Частые проблемы",
            {"Telegram не подключен: проверьте API ID, API Hash, телефон и заново нажмите Авторизовать.",
             "Поиск не стартует: откройте Настройки и нажмите Проверить подключения. Приложение покажет, "
             "что именно нужно исправить."},
            {}, {}));

    for (const char* key : {"program", "telegram_api", "search", "problems"})
        nav_layout->addWidget(help_buttons_[key]);
    nav_layout->addStretch(1);
    show_help_section("program");
}

void HelpPageView::show_help_section(const QString& section) {
    if (!help_stack_) return;
    const QString key = help_section_indexes_.count(section) ? section : QString("program");
    const int index = help_section_indexes_.at(key);
    help_stack_->setCurrentIndex(index);
    help_buttons_.at(key)->setChecked(true);
    if (auto* scroll = qobject_cast<QScrollArea*>(help_stack_->widget(index)))
        scroll->verticalScrollBar()->setValue(0);
}

QString HelpPageView::current_section() const {
    for (const auto& [key, index] : help_section_indexes_) {
        if (index == help_stack_->currentIndex()) return key;
    }
    return {};
}

void HelpPageView::show_help_dialog() {
    desktop::show_help_dialog(this, [this] { open_help_page(); });
}

void HelpPageView::open_help_page() {
    open_help_page("program");
}

void HelpPageView::open_help_page(const QString& section) {
    if (show_page_) show_page_();
    show_help_section(section);
}

HelpPage* _create_about_page(ZentrikQtWindow& window) {
    return new HelpPageView([&window] { window.page_stack()->setCurrentIndex(ZentrikQtWindow::page_help); });
}

void show_help_dialog(QWidget* parent, const std::function<void()>& open_help) {
    const bool open =
        prompts().choice(parent, "Помощь Zentrik", "Нужна настройка Telegram?",
                         "Откройте встроенную инструкцию: там по шагам показано, где взять Telegram API "
                         "ID/API Hash и как запустить первый поиск.",
                         "Открыть инструкцию", "Закрыть");
    if (open && open_help) open_help();
}

}  // namespace desktop
