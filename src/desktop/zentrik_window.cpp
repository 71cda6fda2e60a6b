#include "desktop/zentrik_window.h"
#include "desktop/off_gui.h"
#include "desktop/qt_text.h"
#include "desktop/search_page.h"

#include "app/app_paths.h"
#include "app/environment.h"
#include "app/logger.h"
#include "base/paths.h"
#include "base/process_env.h"
#include "desktop/style_sheet.h"
#include "desktop/widgets.h"
#include "store/db.h"
#include "store/run_resume.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <filesystem>

// The style sheet's images live in the library's resources, which a static
// library must register itself (outside any namespace).
static void init_window_resources() {
    Q_INIT_RESOURCE(desktop);
}

namespace desktop {

namespace fs = std::filesystem;

QSize fitted_window_size(QSize wanted, QSize available) {
    if (available.isEmpty()) return wanted;
    return wanted.boundedTo(available);
}

namespace {

constexpr int POLL_INTERVAL_MS = 1500;
constexpr int FIRST_CHECK_DELAY_MS = 300;
constexpr int SIDEBAR_WIDTH = 150;
constexpr int SIDEBAR_COLLAPSED_WIDTH = 54;
// Below this width (at 100 %) the sidebar shows icons only.
constexpr int NARROW_WINDOW_WIDTH = 1400;
// Under the application root; a missing file leaves the window without an icon.
constexpr const char* WINDOW_ICON_PATH = "icons/zentrik.png";

// The nearest .env: the starting folder, then each parent folder.
std::optional<fs::path> nearest_env_file() {
    // The error code overloads keep file system failures from throwing; an unreadable current
    // folder simply means that no file is found.
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return std::nullopt;
    while (true) {
        const auto candidate = dir / ".env";
        if (fs::is_regular_file(candidate, ec)) return candidate;
        // The root is its own parent, which ends the walk: from /a/b the tries are /a/b/.env,
        // /a/.env and /.env.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

// A program started from the build tree (its folder's parent holds the CMake
// cache) keeps its data beside itself instead of in the user's folder.
void apply_development_data_dir() {
    if (!base::get_process_env("KORVANA_DATA_DIR").value_or("").empty()) return;
    const fs::path exe_dir = base::u8path(QCoreApplication::applicationDirPath().toStdString());
    std::error_code ec;
    if (exe_dir.empty() || !fs::exists(exe_dir.parent_path() / "CMakeCache.txt", ec)) return;
    base::set_process_env_default("KORVANA_DATA_DIR", base::path_text(exe_dir / ".runtime"));
}

}  // namespace

ZentrikQtWindow::ZentrikQtWindow(std::shared_ptr<RunDriver> driver, WindowOptions options)
    : driver_(std::move(driver)), options_(std::move(options)) {
    qRegisterMetaType<telegram::ConnectionCheck>();
    init_window_resources();
    if (options_.prepare_data) prepare_data();

    setWindowTitle("Zentrik");
    const auto icon = app::project_root() / WINDOW_ICON_PATH;
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) setWindowIcon(QIcon(QString::fromStdString(base::path_text(icon))));
    // On a screen smaller than the window's own sizes (1280 x 720 and a
    // taskbar), the window fits the screen instead of hanging over its edge.
    const QSize available = screen() ? screen()->availableGeometry().size() : QSize(1460, 900);
    resize(fitted_window_size(QSize(1460, 900), available));
    setMinimumSize(fitted_window_size(QSize(1120, 720), available));

    build_menu();
    build_status_bar();
    build_ui();
    apply_style();

    connect(
        this, &ZentrikQtWindow::connection_check_finished, this,
        [this](const telegram::ConnectionCheck& record) {
            if (checks_in_flight_ > 0) --checks_in_flight_;
            apply_connection_check(record);
            if (search_page_) search_page_->on_connection_check_finished();
        },
        Qt::QueuedConnection);

    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(POLL_INTERVAL_MS);
    connect(poll_timer_, &QTimer::timeout, this, &ZentrikQtWindow::refresh_runtime);
    if (options_.start_timers) poll_timer_->start();

    refresh_all();

    if (options_.start_timers) {
        QTimer::singleShot(FIRST_CHECK_DELAY_MS, this, &ZentrikQtWindow::check_connections_background);
    }
}

ZentrikQtWindow::~ZentrikQtWindow() {
    // The tables are children, deleted by QWidget's destructor after this
    // object's members are gone: their "destroyed" must not reach the list.
    for (const auto& entry : tables_) QObject::disconnect(entry.first, &QObject::destroyed, this, nullptr);
    tables_.clear();
}

void ZentrikQtWindow::prepare_data() {
    if (const auto env = nearest_env_file()) app::load_env_file(*env, false);
    apply_development_data_dir();
    app::protect_user_data();
    app::ensure_user_data();
    app::setup_logger();
    store::init_db(app::db_path());
    store::repair_interrupted_runs(app::db_path());
}

void ZentrikQtWindow::build_menu() {
    auto* file_menu = menuBar()->addMenu("Файл");
    auto* refresh = file_menu->addAction("Обновить");
    refresh->setShortcut(QKeySequence::Refresh);
    connect(refresh, &QAction::triggered, this, &ZentrikQtWindow::refresh_all);
    auto* export_action = file_menu->addAction("Экспортировать");
    connect(export_action, &QAction::triggered, this, [this] {
        if (auto* panel = results_panel()) panel->export_current();
    });
    file_menu->addSeparator();
    auto* quit = file_menu->addAction("Выход");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    auto* view_menu = menuBar()->addMenu("Вид");
    auto* scale_menu = view_menu->addMenu("Размер интерфейса");
    auto* scale_group = new QActionGroup(this);
    scale_group->setExclusive(true);
    const char* scale_labels[] = {"90%", "100%", "110%", "125%"};
    for (std::size_t i = 0; i < UI_SCALES.size(); ++i) {
        auto* action = scale_menu->addAction(scale_labels[i]);
        action->setCheckable(true);
        action->setChecked(UI_SCALES[i] == 1.0);
        scale_group->addAction(action);
        const double scale = UI_SCALES[i];
        connect(action, &QAction::triggered, this, [this, scale] { set_ui_scale(scale); });
        scale_actions_[i] = action;
    }
    auto* bigger = view_menu->addAction("Увеличить шрифт");
    bigger->setShortcuts({QKeySequence("Ctrl++"), QKeySequence("Ctrl+=")});
    connect(bigger, &QAction::triggered, this, [this] { adjust_ui_scale(0.1); });
    auto* smaller = view_menu->addAction("Уменьшить шрифт");
    smaller->setShortcut(QKeySequence("Ctrl+-"));
    connect(smaller, &QAction::triggered, this, [this] { adjust_ui_scale(-0.1); });
    auto* reset = view_menu->addAction("Сбросить размер");
    reset->setShortcut(QKeySequence("Ctrl+0"));
    connect(reset, &QAction::triggered, this, [this] { set_ui_scale(1.0); });
    view_menu->addSeparator();

    auto* density_menu = view_menu->addMenu("Плотность таблиц");
    auto* density_group = new QActionGroup(this);
    density_group->setExclusive(true);
    normal_action_ = density_menu->addAction("Обычная");
    compact_action_ = density_menu->addAction("Компактная");
    for (auto* action : {normal_action_, compact_action_}) {
        action->setCheckable(true);
        density_group->addAction(action);
    }
    normal_action_->setChecked(true);
    connect(normal_action_, &QAction::triggered, this, [this] { set_table_density(TableDensity::Normal); });
    connect(compact_action_, &QAction::triggered, this, [this] { set_table_density(TableDensity::Compact); });
    view_menu->addSeparator();

    view_mode_group_ = new QActionGroup(this);
    view_mode_group_->setExclusive(true);
    process_log_action_ = view_menu->addAction("Показывать лог поиска");
    only_latest_action_ = view_menu->addAction("Показывать только последний запуск");
    for (auto* action : {process_log_action_, only_latest_action_}) {
        action->setCheckable(true);
        view_mode_group_->addAction(action);
    }
    // QActionGroup's exclusivity never unchecks the checked entry on a
    // second click; the group's triggered signal hands over the new state.
    connect(process_log_action_, &QAction::triggered, this,
            [this](bool checked) { search_page_->set_process_log_visible(checked); });
    connect(only_latest_action_, &QAction::triggered, this, [this](bool checked) {
        if (auto* panel = results_panel()) panel->set_only_latest_run(checked);
    });

    // Ctrl+F: to the filters of the opened run (or the history), from any page.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        switch_page(page_parser);
        if (auto* panel = results_panel()) panel->focus_filters();
    });

    auto* help_menu = menuBar()->addMenu("Справка");
    auto* connection_help = help_menu->addAction("Инструкция по подключению");
    connect(connection_help, &QAction::triggered, this, [this] {
        if (help_page_) help_page_->show_help_dialog();
    });
    auto* open_help = help_menu->addAction("Открыть справку");
    connect(open_help, &QAction::triggered, this, [this] {
        if (help_page_) help_page_->open_help_page();
    });
}

void ZentrikQtWindow::build_status_bar() {
    status_label_ = new QLabel("Готово");
    count_label_ = new QLabel("Записей: 0");
    time_label_ = new QLabel("Время: 00:00:00");
    // The permanent labels are set apart by a rule on their left (style sheet).
    count_label_->setObjectName("statusCount");
    time_label_->setObjectName("statusTime");
    statusBar()->addWidget(status_label_, 1);
    statusBar()->addPermanentWidget(count_label_);
    statusBar()->addPermanentWidget(time_label_);
    // The bar hides its label under a short notice only when the label is
    // visible at that moment: a notice given before the window is shown would
    // be drawn over the label's text. So the label follows the notice itself.
    connect(statusBar(), &QStatusBar::messageChanged, status_label_,
            [this](const QString& message) { status_label_->setVisible(message.isEmpty()); });
}

QFrame* ZentrikQtWindow::create_sidebar() {
    auto* frame = new QFrame;
    frame->setObjectName("sidebar");
    frame->setFixedWidth(SIDEBAR_WIDTH);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(0);

    auto* hamburger = new QPushButton("☰");
    hamburger->setObjectName("hamburger");
    hamburger->setFixedHeight(42);
    connect(hamburger, &QPushButton::clicked, this, &ZentrikQtWindow::toggle_sidebar);
    layout->addWidget(hamburger);

    nav_group_ = new QButtonGroup(frame);
    nav_group_->setExclusive(true);
    const auto nav_button = [&](const QString& label, const QIcon& icon, int icon_size) {
        auto* button = new QPushButton(label);
        button->setProperty("nav", true);
        button->setFixedHeight(46);
        button->setIcon(icon);
        button->setIconSize(QSize(icon_size, icon_size));
        button->setProperty("navLabel", label);
        collapsible_buttons_.push_back(button);
        layout->addWidget(button);
        return button;
    };
    auto* parser = nav_button("Парсер", style()->standardIcon(QStyle::SP_FileDialogContentsView), 22);
    auto* settings = nav_button("Настройки", _symbol_icon("⚙", 28), 22);
    for (auto [button, id] : {std::pair{parser, page_parser}, std::pair{settings, page_settings}}) {
        button->setCheckable(true);
        nav_group_->addButton(button, id);
    }
    parser->setChecked(true);
    connect(nav_group_, &QButtonGroup::idClicked, this, &ZentrikQtWindow::switch_page);

    layout->addStretch(1);
    auto* help = nav_button("Справка", style()->standardIcon(QStyle::SP_MessageBoxInformation), 20);
    connect(help, &QPushButton::clicked, this, [this] {
        if (help_page_) help_page_->open_help_page();
    });
    return frame;
}

void ZentrikQtWindow::build_ui() {
    auto* central = new QWidget;
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = create_sidebar();
    row->addWidget(sidebar_);
    pages_ = new QStackedWidget;
    search_page_ = new SearchPage(*this);
    pages_->addWidget(search_page_);
    settings_page_ = _create_settings_page(*this);
    // Scrolls up and down when the screen is too short for it.
    pages_->addWidget(_scroll_panel(settings_page_));
    help_page_ = _create_about_page(*this);
    pages_->addWidget(help_page_);
    row->addWidget(pages_, 1);
    setCentralWidget(central);
}

void ZentrikQtWindow::switch_page(int index) {
    pages_->setCurrentIndex(index);
    // Keeps the sidebar right when the page is changed from code. An index without a button, such
    // as the help page's, leaves the previous button checked.
    if (auto* button = nav_group_->button(index)) button->setChecked(true);
    if (index == page_settings && settings_page_) settings_page_->refresh_settings();
}

void ZentrikQtWindow::set_ui_scale(double scale) {
    view_.ui_scale = clamp_ui_scale(scale);
    const auto nearest = nearest_ui_scale(view_.ui_scale);
    if (std::abs(UI_SCALES[nearest] - view_.ui_scale) <= 0.01 + 1e-9)
        scale_actions_[nearest]->setChecked(true);
    apply_style();
    apply_table_density();
    search_page_->set_ui_scale(view_.ui_scale);
    follow_width();
}

void ZentrikQtWindow::adjust_ui_scale(double delta) {
    set_ui_scale(stepped_ui_scale(view_.ui_scale, delta));
}

void ZentrikQtWindow::set_table_density(TableDensity density) {
    view_.density = density;
    normal_action_->setChecked(density == TableDensity::Normal);
    compact_action_->setChecked(density == TableDensity::Compact);
    apply_table_density();
}

void ZentrikQtWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    follow_width();
}

void ZentrikQtWindow::follow_width() {
    // A narrow window gives the sidebar's labels to the results, until the
    // user chooses for himself with the hamburger.
    if (sidebar_chosen_) return;
    const bool narrow = width() < static_cast<int>(NARROW_WINDOW_WIDTH * view_.ui_scale);
    if (narrow != sidebar_collapsed_) set_sidebar_collapsed(narrow);
}

void ZentrikQtWindow::toggle_sidebar() {
    sidebar_chosen_ = true;
    set_sidebar_collapsed(!sidebar_collapsed_);
}

void ZentrikQtWindow::set_sidebar_collapsed(bool collapsed) {
    sidebar_collapsed_ = collapsed;
    sidebar_->setFixedWidth(sidebar_collapsed_ ? SIDEBAR_COLLAPSED_WIDTH : SIDEBAR_WIDTH);
    for (auto* button : collapsible_buttons_) {
        const QString label = button->property("navLabel").toString();
        button->setText(sidebar_collapsed_ ? QString() : label);
        button->setToolTip(sidebar_collapsed_ ? label : QString());
    }
}

ResultsPanel* ZentrikQtWindow::results_panel() const {
    return search_page_ ? search_page_->results_panel() : nullptr;
}

void ZentrikQtWindow::refresh_runtime() {
    search_page_->refresh_runtime();
}

void ZentrikQtWindow::refresh_all() {
    refresh_runtime();
    if (auto* panel = results_panel()) {
        if (view_.face == ResultsFace::Leads && view_.filters.runId) {
            panel->refresh_leads();
        } else {
            panel->refresh_history();
        }
    }
    if (settings_page_) settings_page_->refresh_settings();
}

void ZentrikQtWindow::apply_style() {
    const auto sizes = font_sizes(view_.ui_scale);
    QFont font(UI_FONT_FAMILY);
    font.setPointSize(sizes.base);
    QApplication::setFont(font);
    setStyleSheet(q(window_style_sheet(sizes)));
}

int ZentrikQtWindow::table_row_height(TableKind kind) const {
    return row_height(kind, view_.density == TableDensity::Compact, view_.ui_scale);
}

void ZentrikQtWindow::register_table(QTableWidget* table, TableKind kind) {
    tables_.emplace_back(table, kind);
    connect(table, &QObject::destroyed, this, [this, table] {
        std::erase_if(tables_, [table](const auto& entry) { return entry.first == table; });
    });
    apply_row_height(table, table_row_height(kind));
}

void ZentrikQtWindow::apply_row_heights(QTableWidget* table) {
    for (const auto& [registered, kind] : tables_) {
        if (registered == table) apply_row_height(table, table_row_height(kind));
    }
}

void ZentrikQtWindow::apply_table_density() {
    for (const auto& [table, kind] : tables_) apply_row_height(table, table_row_height(kind));
}

void ZentrikQtWindow::apply_row_height(QTableWidget* table, int height) {
    table->verticalHeader()->setDefaultSectionSize(height);
    for (int row = 0; row < table->rowCount(); ++row) table->setRowHeight(row, height);
}

// Shows a notice that expires after timeout_ms, or stays until replaced when that is 0. The text
// given to set_status_text is hidden meanwhile and then returns.
void ZentrikQtWindow::show_status_message(const QString& text, int timeout_ms) {
    statusBar()->showMessage(text, timeout_ms);
}
void ZentrikQtWindow::set_status_text(const QString& text) {
    status_label_->setText(text);
}
void ZentrikQtWindow::set_count_text(const QString& text) {
    count_label_->setText(text);
}
void ZentrikQtWindow::set_time_text(const QString& text) {
    time_label_->setText(text);
}

void ZentrikQtWindow::show_message(QMessageBox::Icon icon, const QString& title, const QString& text) {
    // A sink replaces the modal box entirely, so the call returns without waiting for a user.
    if (options_.message_sink) {
        options_.message_sink(icon, title, text);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    // Blocks the caller but runs an event loop, so poll ticks and connection records can still be
    // handled while the box is open.
    box.exec();
}

bool ZentrikQtWindow::ask_question(const QString& title, const QString& text) {
    if (options_.question_sink) return options_.question_sink(title, text);
    // No is the default button and also the answer when the box is closed, so only an explicit Yes
    // returns true.
    return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void ZentrikQtWindow::clear_view_mode_actions() {
    view_mode_group_->setExclusive(false);
    process_log_action_->setChecked(false);
    only_latest_action_->setChecked(false);
    view_mode_group_->setExclusive(true);
}

void ZentrikQtWindow::check_connections_background() {
    if (settings_page_) settings_page_->show_connection_check_started();
    ++checks_in_flight_;
    run_off_gui(
        this, [driver = driver_] { return driver->validate_telegram_connection(); },
        [this](OffGuiResult<telegram::ConnectionCheck> result) {
            telegram::ConnectionCheck record = std::move(result.value);
            if (!result.ok) {
                record.ok = false;
                record.status = "error";
                record.statusLabel = "Ошибка Telegram";
                record.message = result.message.toStdString();
            }
            Q_EMIT connection_check_finished(record);
        });
}

void ZentrikQtWindow::apply_connection_check(const telegram::ConnectionCheck& record) {
    last_telegram_check_ = record;
    if (settings_page_) settings_page_->refresh_settings();
    if (record.ok) {
        show_status_message("Telegram подключен", 4000);
    } else {
        const std::string message = record.message.empty() ? "нужна настройка" : record.message;
        show_status_message(q("Telegram: " + message), 6000);
    }
}

}  // namespace desktop
