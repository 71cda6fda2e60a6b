#include "desktop/search_page.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/keywords.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "desktop/desktop_constants.h"
#include "desktop/flow_layout.h"
#include "desktop/live_process_view.h"
#include "desktop/off_gui.h"
#include "desktop/pages.h"
#include "desktop/qt_text.h"
#include "desktop/runtime_options.h"
#include "desktop/widgets.h"
#include "desktop/zentrik_window.h"
#include "run/run_plan.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <sstream>

namespace desktop {

namespace {

// The separator goes in front of an item once there is text before it, so no newline trails: {"a",
// "b"} gives two lines, and an empty list gives an empty string.
std::string joined_lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += '\n';
        out += item;
    }
    return out;
}

// Four short lines for the narrow panel; the whole plan (the calls by
// method among it) is the tooltip.
QString plan_text(const run::RunPlan& p) {
    if (p.channel_queries + p.hashtags == 0) return "Ключевые слова не заданы: поиск не начнётся";
    QStringList lines;
    lines << QString("Запросов %1, хэштегов %2, каналов ~%3")
                 .arg(p.channel_queries)
                 .arg(p.hashtags)
                 .arg(p.channels_to_read);
    lines << QString("Telegram: ~%1 вызовов, от %2")
                 .arg(p.total_calls())
                 .arg(q(run::duration_text(p.least_seconds)));
    if (p.expansion_requests + p.scoring_requests == 0) {
        lines << "ИИ: не настроен";
    } else {
        QString ai = QString("ИИ: %1 запр., ~%2 токенов, ")
                         .arg(p.expansion_requests + p.scoring_requests)
                         .arg(p.expansion_tokens + p.scoring_tokens);
        ai += p.cost ? QString("~%1 %2%3")
                           .arg(*p.cost, 0, 'f', 2)
                           .arg(q(p.currency))
                           .arg(p.price_is_default ? " (цена по умолчанию)" : "")
                     : QString("цена не задана");
        lines << ai;
    }
    return lines.join("\n");
}

QString plan_tooltip(const run::RunPlan& p) {
    QStringList lines;
    for (const auto& line : run::plan_lines(p)) lines << q(line);
    return lines.join("\n");
}

// Lines are trimmed and blank ones dropped, so " a ", "" and "b" give {"a", "b"}. Duplicates pass
// through; the caller goes by the list set_keywords returns.
std::vector<std::string> editor_lines(const QPlainTextEdit* editor) {
    std::vector<std::string> out;
    std::istringstream lines(editor->toPlainText().toStdString());
    for (std::string line; std::getline(lines, line);) {
        std::string item = base::trim(line);
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

// What is missing, item by item with its own text; the general request when
// the readiness names nothing.
QString refused_start_text(const run::Readiness& ready) {
    QStringList missing;
    for (const auto& item : ready.items) {
        if (item.ok || !item.required) continue;
        missing << (item.text.empty() ? q(item.name) : q(item.name) + ": " + q(item.text));
    }
    if (missing.isEmpty()) return "Сначала завершите настройку Telegram и ключевых слов.";
    return "Поиск не запущен. Не хватает:\n" + missing.join("\n");
}

std::vector<std::string> stored_keywords_or_empty() {
    try {
        return app::get_keywords();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось прочитать ключевые слова: {}", e.what());
        return {};
    }
}

}  // namespace

SearchPage::SearchPage(ZentrikQtWindow& window) : window_(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(0);
    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->setObjectName("taskSplitter");
    // Neither panel can be pushed to nothing; the handle is drawn (style sheet).
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(8);
    task_panel_ = _scroll_panel(create_task_panel());
    splitter_->addWidget(task_panel_);
    live_ = new LiveProcessView;
    window_.register_table(live_->table(), TableKind::LiveLog);
    results_panel_ = _create_results_panel(window_, live_);
    splitter_->addWidget(results_panel_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({520, 800});
    layout->addWidget(splitter_);
    connect(splitter_, &QSplitter::splitterMoved, this, [this] { splitter_moved_ = true; });
}

void SearchPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    share_width();
}

void SearchPage::share_width() {
    if (splitter_moved_) return;
    // About a third of the page, at most 520 px of the 100 % interface: the rest is
    // the results' (their key columns need it most on small screens).
    const int total = splitter_->width() - splitter_->handleWidth();
    const double scale = window_.view_state().ui_scale;
    const int floor = task_panel_->minimumSizeHint().width();
    const int task = std::max(floor, std::min(static_cast<int>(520 * scale), total * 32 / 100));
    splitter_->setSizes({task, std::max(0, total - task)});
}

QWidget* SearchPage::create_task_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);

    auto* title = new QLabel("Настройки задачи");
    title->setProperty("role", "sectionTitle");
    layout->addWidget(title);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    // In a narrow panel a caption goes above its field instead of squeezing it.
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(10);
    search_name_ = new QLineEdit;
    search_name_->setPlaceholderText("Например: психологи Москва, июнь");
    form->addRow("Название поиска:", search_name_);
    keywords_ = new QPlainTextEdit;
    keywords_->setMinimumHeight(120);
    keywords_->setTabChangesFocus(true);
    keywords_->setPlainText(q(joined_lines(stored_keywords_or_empty())));
    form->addRow("Ключевые слова:", keywords_);
    auto* sources = new QWidget;
    // Side by side, or one under the other in a narrow panel.
    auto* sources_grid = new FlowLayout(sources, 16);
    include_comments_ = new QCheckBox("Комментарии");
    include_admins_ = new QCheckBox("Описания каналов");
    include_groups_ = new QCheckBox("Группы");
    include_groups_->setToolTip("Открытые группы и форумы, найденные поиском, читаются как источники");
    include_comments_->setChecked(true);
    include_admins_->setChecked(true);
    include_groups_->setChecked(stored_include_groups());
    sources_grid->addWidget(include_comments_);
    sources_grid->addWidget(include_admins_);
    sources_grid->addWidget(include_groups_);
    form->addRow("Выбор данных:", sources);
    layout->addLayout(form);

    // The plan of the run the form describes: read off the window's thread
    // a moment after the last change.
    auto* plan_box = new QGroupBox("План запуска");
    auto* plan_layout = new QVBoxLayout(plan_box);
    plan_text_ = new QLabel("Считаем план…");
    plan_text_->setWordWrap(true);
    plan_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    plan_layout->setContentsMargins(8, 4, 8, 4);
    plan_layout->addWidget(plan_text_);
    layout->addWidget(plan_box);
    plan_timer_ = new QTimer(this);
    plan_timer_->setSingleShot(true);
    plan_timer_->setInterval(PLAN_DELAY_MS);
    connect(plan_timer_, &QTimer::timeout, this, &SearchPage::refresh_plan);

    auto* progress_box = new QGroupBox("Ход поиска");
    auto* grid = new QGridLayout(progress_box);
    grid->addWidget(new QLabel("Статус:"), 0, 0);
    status_value_ = new QLabel("Готово");
    grid->addWidget(status_value_, 0, 1);
    grid->addWidget(new QLabel("Найдено:"), 1, 0);
    found_value_ = new QLabel("0");
    grid->addWidget(found_value_, 1, 1);
    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    progress_->setValue(0);
    grid->addWidget(progress_, 2, 0, 1, 2);
    step_text_ = new QLabel("Ожидает запуска");
    step_text_->setWordWrap(true);
    grid->addWidget(step_text_, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addWidget(progress_box);

    // The buttons wrap onto a second line in a narrow panel.
    auto* button_row = new QWidget;
    auto* buttons = new FlowLayout(button_row);
    start_ = new QPushButton("▶ Запустить");
    start_->setProperty("role", "primaryButton");
    stop_ = new QPushButton("Остановить");
    stop_->setEnabled(false);
    stop_->setToolTip("Остановить поиск сейчас: собранные в этом запуске контакты будут удалены");
    finish_ = new QPushButton("Завершить сейчас");
    finish_->setEnabled(false);
    finish_->setToolTip(
        "Дочитать текущие каналы, проверить через ИИ уже собранных людей и сохранить результат");
    clear_ = new QPushButton("Очистить форму");
    save_keywords_ = new QPushButton("Сохранить слова");
    buttons->addWidget(start_);
    buttons->addWidget(finish_);
    buttons->addWidget(stop_);
    buttons->addWidget(clear_);
    buttons->addStretch();
    buttons->addWidget(save_keywords_);
    layout->addWidget(button_row);
    layout->addStretch(1);

    search_name_->setObjectName("searchName");
    keywords_->setObjectName("keywords");
    include_comments_->setObjectName("includeComments");
    include_admins_->setObjectName("includeAdmins");
    include_groups_->setObjectName("includeGroups");
    status_value_->setObjectName("runStatus");
    found_value_->setObjectName("runFound");
    progress_->setObjectName("runProgress");
    step_text_->setObjectName("runStep");
    start_->setObjectName("startButton");
    stop_->setObjectName("stopButton");
    finish_->setObjectName("finishButton");
    clear_->setObjectName("clearButton");
    save_keywords_->setObjectName("saveKeywordsButton");

    plan_text_->setObjectName("runPlan");
    plan_box->setObjectName("runPlanBox");
    connect(keywords_, &QPlainTextEdit::textChanged, plan_timer_, qOverload<>(&QTimer::start));
    connect(include_comments_, &QCheckBox::toggled, plan_timer_, qOverload<>(&QTimer::start));
    connect(include_admins_, &QCheckBox::toggled, plan_timer_, qOverload<>(&QTimer::start));
    connect(include_groups_, &QCheckBox::toggled, plan_timer_, qOverload<>(&QTimer::start));
    plan_timer_->start();
    connect(start_, &QPushButton::clicked, this, &SearchPage::start_search);
    connect(stop_, &QPushButton::clicked, this, &SearchPage::stop_search);
    connect(finish_, &QPushButton::clicked, this, &SearchPage::finish_search);
    connect(clear_, &QPushButton::clicked, this, &SearchPage::clear_search_form);
    connect(save_keywords_, &QPushButton::clicked, this, &SearchPage::save_keywords);
    return panel;
}

void SearchPage::set_keywords_text(const std::string& text) {
    if (!keywords_->hasFocus()) keywords_->setPlainText(q(text));
}

std::optional<std::vector<std::string>> SearchPage::store_editor_keywords() {
    std::vector<std::string> stored;
    try {
        stored = app::set_keywords(editor_lines(keywords_));
    } catch (const std::exception& e) {
        window_.show_message(QMessageBox::Warning, "Поиск",
                             q(std::string("Не удалось сохранить ключевые слова: ") + e.what()));
        return std::nullopt;
    }
    if (auto* settings = window_.settings_page()) {
        settings->set_keywords_text(joined_lines(stored));
        settings->refresh_settings();
    }
    window_.show_status_message(q("Сохранено ключевых слов: " + std::to_string(stored.size())), 3000);
    return stored;
}

void SearchPage::save_keywords() {
    store_editor_keywords();
}

void SearchPage::clear_search_form() {
    search_name_->clear();
    keywords_->clear();
    include_comments_->setChecked(true);
    include_admins_->setChecked(true);
    window_.show_status_message("Форма поиска очищена", 2500);
}

void SearchPage::start_search() {
    if (start_pending_) return;
    const auto stored = store_editor_keywords();
    if (!stored) return;
    try {
        save_parser_runtime_options(app::config_path(), include_groups_->isChecked());
    } catch (const std::exception& e) {
        window_.show_message(QMessageBox::Warning, "Поиск",
                             q(std::string("Не удалось сохранить настройки запуска: ") + e.what()));
        return;
    }
    if (stored->empty()) {
        window_.show_message(QMessageBox::Warning, "Поиск", "Добавьте хотя бы одно ключевое слово.");
        return;
    }
    if (!include_comments_->isChecked() && !include_admins_->isChecked() && !include_groups_->isChecked()) {
        window_.show_message(QMessageBox::Warning, "Поиск",
                             "Выберите, откуда собирать контакты: комментарии, описания каналов или группы.");
        return;
    }
    pending_run_ = PendingRun{base::trim(search_name_->text().toStdString()), include_comments_->isChecked(),
                              include_admins_->isChecked()};
    if (const auto check = window_.last_telegram_check()) {
        window_.apply_connection_check(*check);
        continue_start_after_check();
        return;
    }
    // No check has finished yet: it runs on a worker (never on this thread,
    // which would freeze the window for as long as Telegram takes), and the
    // start goes on when its record arrives.
    start_pending_ = true;
    update_start_buttons(window_.driver().is_running());
    window_.set_status_text("Проверяем подключение к Telegram перед запуском");
    if (!window_.connection_check_running()) window_.check_connections_background();
}

void SearchPage::continue_start_after_check() {
    // Called from slots: nothing may escape it.
    try {
        start_after_check();
    } catch (const std::exception& e) {
        window_.show_message(QMessageBox::Warning, "Поиск", q(std::string("Поиск не запущен: ") + e.what()));
    }
}

void SearchPage::start_after_check() {
    update_start_buttons(window_.driver().is_running());
    const auto check = *window_.last_telegram_check();
    if (!check.ok) {
        const std::string message = check.message.empty() ? "нужна настройка" : check.message;
        window_.show_message(QMessageBox::Warning, "Поиск", q("Telegram не готов: " + message));
        window_.switch_page(ZentrikQtWindow::page_settings);
        return;
    }
    if (const auto ready = window_.driver().readiness(); !ready.ok) {
        window_.show_message(QMessageBox::Warning, "Поиск", refused_start_text(ready));
        window_.switch_page(ZentrikQtWindow::page_settings);
        return;
    }
    try {
        _save_runtime_ai_batch_limit(app::config_path(), DEFAULT_AI_BATCH_LIMIT);
    } catch (const std::exception& e) {
        window_.show_message(QMessageBox::Warning, "Поиск",
                             q(std::string("Не удалось сохранить настройки запуска: ") + e.what()));
        return;
    }
    const bool started = window_.driver().run_full_search_background(
        DEFAULT_CHANNELS_PER_RUN, pending_run_.name, pending_run_.include_comments,
        pending_run_.include_admins);
    if (!started) {
        window_.show_message(QMessageBox::Information, "Поиск", "Поиск уже идет.");
    } else {
        window_.view_state().filters.runId.reset();
        window_.view_state().face = ResultsFace::Live;
    }
    refresh_runtime();
    // Not on "Остановить" or "Очистить форму", where a second key press would
    // stop the run or wipe the form: on the live log.
    if (started) live_->table()->setFocus();
}

void SearchPage::stop_search() {
    window_.driver().request_stop();
    refresh_runtime();
}

void SearchPage::finish_search() {
    window_.driver().request_finish_early();
    finish_->setEnabled(false);  // once is enough; the poll keeps it off until the run ends
    finish_asked_ = true;
    refresh_runtime();
}

void SearchPage::update_start_buttons(bool running) {
    if (!running) finish_asked_ = false;
    start_->setEnabled(!running && !start_pending_);
    stop_->setEnabled(running);
    finish_->setEnabled(running && !finish_asked_);
}

void SearchPage::refresh_runtime() {
    // A slot: nothing may escape it, and a failed read only skips this poll.
    try {
        const run::Progress progress = window_.driver().parsing_progress();
        const bool running = window_.driver().is_running();
        const bool was_running = last_running_;
        if (running) window_.view_state().face = ResultsFace::Live;

        status_value_->setText(q(progress.statusLabel));
        found_value_->setText(QString::number(progress.foundLeads));

        const auto counts = current_run_counts(window_.driver().current_run_id());
        auto* bar = progress_;
        if (running && counts && counts->channels_total > 0) {
            bar->setRange(0, static_cast<int>(counts->channels_total));
            bar->setValue(static_cast<int>(counts->channels_done));
            bar->setFormat(q(std::to_string(counts->channels_done) + "/" +
                             std::to_string(counts->channels_total) + " каналов"));
        } else if (running) {
            bar->setRange(0, 0);
            bar->setFormat("В работе");
        } else {
            bar->setRange(0, 100);
            bar->setValue(progress.percent);
            bar->setFormat("%p%");
        }
        step_text_->setText(q(progress.stepLabel));
        update_start_buttons(running);
        if (!start_pending_) window_.set_status_text(q(progress.statusLabel));
        window_.set_time_text(q("Время: " + format_elapsed(progress.elapsedSeconds)));

        results_panel_->set_results_mode(running);
        refresh_live_log(counts);

        if (was_running && !running) {
            if (window_.only_latest_action()->isChecked()) {
                results_panel_->open_latest_run();
            } else if (window_.process_log_action()->isChecked()) {
                window_.view_state().filters.runId.reset();
                window_.view_state().face = ResultsFace::History;
                results_panel_->refresh_history();
                results_panel_->set_results_mode(false);
            } else {
                results_panel_->show_history();
            }
        }
        last_running_ = running;
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось обновить состояние поиска: {}", e.what());
    }
}

void SearchPage::on_connection_check_finished() {
    if (!start_pending_) return;
    start_pending_ = false;
    continue_start_after_check();
}

void SearchPage::set_ui_scale(double scale) {
    live_->set_ui_scale(scale);
    share_width();
}

void SearchPage::refresh_live_log() {
    refresh_live_log(current_run_counts(window_.driver().current_run_id()));
}

void SearchPage::refresh_live_log(const std::optional<RunCounts>& counts) {
    auto& driver = window_.driver();
    const bool running = driver.is_running();
    const bool full = running && window_.process_log_action()->isChecked();
    const auto events = live_log_events(driver.history(), full);
    LiveSummary summary =
        live_summary(events, running, counts, running_elapsed_text(driver.current_started_at(), base::now()));
    // A wait Telegram imposed is what the user is waiting for: it leads the line.
    if (running)
        if (auto wait = running_wait_text(events, base::now()))
            summary.detail = *wait + " · " + summary.detail;
    live_->show_summary(summary);
    if (live_->show_events(events, full)) window_.apply_row_heights(live_->table());
}

void SearchPage::set_process_log_visible(bool visible) {
    if (!visible) return;
    auto& state = window_.view_state();
    state.filters.runId.reset();
    live_->forget_shown();
    const bool running = window_.driver().is_running();
    if (running) {
        state.face = ResultsFace::Live;
        refresh_live_log();
    } else {
        state.face = ResultsFace::History;
        results_panel_->refresh_history();
    }
    results_panel_->set_results_mode(running);
}

void SearchPage::refresh_plan() {
    const auto keywords = editor_lines(keywords_);
    const bool comments = include_comments_->isChecked();
    const bool admins = include_admins_->isChecked();
    const bool groups = include_groups_->isChecked();
    const auto generation = ++plan_generation_;
    run_off_gui(
        this,
        [keywords, comments, admins, groups] {
            return run::plan_run(
                run::plan_inputs(keywords, DEFAULT_CHANNELS_PER_RUN, comments, admins, groups));
        },
        [this, generation, empty = keywords.empty()](OffGuiResult<run::RunPlan> result) {
            // An answer overtaken by a later change is dropped.
            if (generation != plan_generation_) return;
            if (empty)
                plan_text_->setText("Введите ключевые слова — план появится здесь");
            else if (!result.ok)
                plan_text_->setText("План не посчитан: " + result.message);
            else
                plan_text_->setText(plan_text(result.value));
            plan_text_->setToolTip(result.ok && !empty ? plan_tooltip(result.value) : QString());
        });
}

}  // namespace desktop
