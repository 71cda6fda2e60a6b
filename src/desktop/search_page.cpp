// The search page: its task panel (run name, keywords, sources, progress,
// start and stop), the start of a run with its checks, and the poll that
// keeps the page, the status bar and the results panel in step with the run.
#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/keywords.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/desktop_constants.h"
#include "desktop/qt_text.h"
#include "desktop/runtime_options.h"
#include "desktop/widgets.h"
#include "desktop/zentrik_window.h"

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
#include <QVBoxLayout>

#include <exception>
#include <sstream>

namespace desktop {

namespace {

std::string joined_lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += '\n';
        out += item;
    }
    return out;
}

std::vector<std::string> editor_lines(const QPlainTextEdit* editor) {
    std::vector<std::string> out;
    std::istringstream lines(editor->toPlainText().toStdString());
    for (std::string line; std::getline(lines, line);) {
        std::string item = base::trim(line);
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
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

QWidget* ZentrikQtWindow::_create_parser_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(0);
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(_scroll_panel(_create_task_panel()));
    results_panel_ = _create_results_panel(*this, _create_live_process_panel());
    splitter->addWidget(results_panel_);
    splitter->setSizes({520, 800});
    layout->addWidget(splitter);
    return page;
}

QWidget* ZentrikQtWindow::_create_task_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);

    auto* title = new QLabel("Настройки задачи");
    title->setObjectName("sectionTitle");
    layout->addWidget(title);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFormAlignment(Qt::AlignTop);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(10);
    search_.search_name = new QLineEdit;
    search_.search_name->setPlaceholderText("Например: психологи Москва, июнь");
    form->addRow("Название поиска:", search_.search_name);
    search_.keywords = new QPlainTextEdit;
    search_.keywords->setMinimumHeight(120);
    search_.keywords->setPlainText(q(joined_lines(stored_keywords_or_empty())));
    form->addRow("Ключевые слова:", search_.keywords);
    auto* sources = new QWidget;
    auto* sources_grid = new QGridLayout(sources);
    sources_grid->setContentsMargins(0, 0, 0, 0);
    search_.include_comments = new QCheckBox("Комментарии");
    search_.include_admins = new QCheckBox("Описания каналов");
    search_.include_comments->setChecked(true);
    search_.include_admins->setChecked(true);
    sources_grid->addWidget(search_.include_comments, 0, 0);
    sources_grid->addWidget(search_.include_admins, 0, 1);
    form->addRow("Выбор данных:", sources);
    layout->addLayout(form);

    auto* progress_box = new QGroupBox("Ход поиска");
    auto* grid = new QGridLayout(progress_box);
    grid->addWidget(new QLabel("Статус:"), 0, 0);
    search_.status_value = new QLabel("Готово");
    grid->addWidget(search_.status_value, 0, 1);
    grid->addWidget(new QLabel("Найдено:"), 1, 0);
    search_.found_value = new QLabel("0");
    grid->addWidget(search_.found_value, 1, 1);
    search_.progress = new QProgressBar;
    search_.progress->setRange(0, 100);
    search_.progress->setValue(0);
    grid->addWidget(search_.progress, 2, 0, 1, 2);
    search_.step_text = new QLabel("Ожидает запуска");
    search_.step_text->setWordWrap(true);
    grid->addWidget(search_.step_text, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    layout->addWidget(progress_box);

    auto* buttons = new QHBoxLayout;
    search_.start = new QPushButton("▶ Запустить");
    search_.start->setObjectName("primaryButton");
    search_.stop = new QPushButton("Остановить");
    search_.stop->setEnabled(false);
    search_.clear = new QPushButton("Очистить форму");
    search_.save_keywords = new QPushButton("Сохранить слова");
    buttons->addWidget(search_.start);
    buttons->addWidget(search_.stop);
    buttons->addWidget(search_.clear);
    buttons->addStretch(1);
    buttons->addWidget(search_.save_keywords);
    layout->addLayout(buttons);
    layout->addStretch(1);

    connect(search_.start, &QPushButton::clicked, this, &ZentrikQtWindow::start_search);
    connect(search_.stop, &QPushButton::clicked, this, &ZentrikQtWindow::stop_search);
    connect(search_.clear, &QPushButton::clicked, this, &ZentrikQtWindow::clear_search_form);
    connect(search_.save_keywords, &QPushButton::clicked, this, &ZentrikQtWindow::save_keywords);
    return panel;
}

void ZentrikQtWindow::set_search_keywords_text(const std::string& text) {
    if (!search_.keywords->hasFocus()) search_.keywords->setPlainText(q(text));
}

std::optional<std::vector<std::string>> ZentrikQtWindow::_store_editor_keywords() {
    std::vector<std::string> stored;
    try {
        stored = app::set_keywords(editor_lines(search_.keywords));
    } catch (const std::exception& e) {
        show_message(QMessageBox::Warning, "Поиск",
                     q(std::string("Не удалось сохранить ключевые слова: ") + e.what()));
        return std::nullopt;
    }
    if (settings_page_) {
        settings_page_->set_keywords_text(joined_lines(stored));
        settings_page_->refresh_settings();
    }
    show_status_message(q("Сохранено ключевых слов: " + std::to_string(stored.size())), 3000);
    return stored;
}

void ZentrikQtWindow::save_keywords() {
    _store_editor_keywords();
}

void ZentrikQtWindow::clear_search_form() {
    search_.search_name->clear();
    search_.keywords->clear();
    search_.include_comments->setChecked(true);
    search_.include_admins->setChecked(true);
    show_status_message("Форма поиска очищена", 2500);
}

void ZentrikQtWindow::start_search() {
    if (start_pending_) return;
    const auto stored = _store_editor_keywords();
    if (!stored) return;
    try {
        save_parser_runtime_options(app::config_path());
    } catch (const std::exception& e) {
        show_message(QMessageBox::Warning, "Поиск",
                     q(std::string("Не удалось сохранить настройки запуска: ") + e.what()));
        return;
    }
    if (stored->empty()) {
        show_message(QMessageBox::Warning, "Поиск", "Добавьте хотя бы одно ключевое слово.");
        return;
    }
    if (!search_.include_comments->isChecked() && !search_.include_admins->isChecked()) {
        show_message(QMessageBox::Warning, "Поиск",
                     "Выберите, откуда собирать контакты: комментарии или описания каналов.");
        return;
    }
    pending_run_ = PendingRun{base::trim(search_.search_name->text().toStdString()),
                              search_.include_comments->isChecked(), search_.include_admins->isChecked()};
    if (_last_telegram_check) {
        apply_connection_check(*_last_telegram_check);
        _continue_start_after_check();
        return;
    }
    // No check has finished yet: it runs on a worker (never on this thread,
    // which would freeze the window for as long as Telegram takes), and the
    // start goes on when its record arrives.
    start_pending_ = true;
    _update_start_buttons(driver_->is_running());
    set_status_text("Проверяем подключение к Telegram перед запуском");
    if (checks_in_flight_ == 0) check_connections_background();
}

void ZentrikQtWindow::_continue_start_after_check() {
    // Called from slots: nothing may escape it.
    try {
        _start_after_check();
    } catch (const std::exception& e) {
        show_message(QMessageBox::Warning, "Поиск", q(std::string("Поиск не запущен: ") + e.what()));
    }
}

void ZentrikQtWindow::_start_after_check() {
    _update_start_buttons(driver_->is_running());
    const auto& check = *_last_telegram_check;
    if (!check.ok) {
        const std::string message = check.message.empty() ? "нужна настройка" : check.message;
        show_message(QMessageBox::Warning, "Поиск", q("Telegram не готов: " + message));
        switch_page(page_settings);
        return;
    }
    if (!driver_->readiness().ok) {
        show_message(QMessageBox::Warning, "Поиск", "Сначала завершите настройку Telegram и ключевых слов.");
        switch_page(page_settings);
        return;
    }
    try {
        _save_runtime_ai_batch_limit(app::config_path(), DEFAULT_AI_BATCH_LIMIT);
    } catch (const std::exception& e) {
        show_message(QMessageBox::Warning, "Поиск",
                     q(std::string("Не удалось сохранить настройки запуска: ") + e.what()));
        return;
    }
    const bool started =
        driver_->run_full_search_background(DEFAULT_CHANNELS_PER_RUN, pending_run_.name,
                                            pending_run_.include_comments, pending_run_.include_admins);
    if (!started) {
        show_message(QMessageBox::Information, "Поиск", "Поиск уже идет.");
    } else {
        selected_run_id.reset();
        results_mode = "live";
    }
    refresh_runtime();
}

void ZentrikQtWindow::stop_search() {
    driver_->request_stop();
    refresh_runtime();
}

void ZentrikQtWindow::_update_start_buttons(bool running) {
    search_.start->setEnabled(!running && !start_pending_);
    search_.stop->setEnabled(running);
}

void ZentrikQtWindow::refresh_runtime() {
    // A slot: nothing may escape it, and a failed read only skips this poll.
    try {
        const Progress progress = driver_->parsing_progress();
        const bool running = driver_->is_running();
        const bool was_running = _last_running;
        if (running) results_mode = "live";

        search_.status_value->setText(q(progress.statusLabel));
        search_.found_value->setText(QString::number(progress.foundLeads));

        const auto counts = current_run_counts(driver_->current_run_id());
        auto* bar = search_.progress;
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
        search_.step_text->setText(q(progress.stepLabel));
        _update_start_buttons(running);
        if (!start_pending_) set_status_text(q(progress.statusLabel));
        set_time_text(q("Время: " + format_elapsed(progress.elapsedSeconds)));

        if (results_panel_) results_panel_->set_results_mode(running);
        _refresh_live_log(counts);

        if (was_running && !running && results_panel_) {
            if (only_latest_action_->isChecked()) {
                results_panel_->open_latest_run();
            } else if (process_log_action_->isChecked()) {
                selected_run_id.reset();
                results_mode = "history";
                results_panel_->refresh_history();
                results_panel_->set_results_mode(false);
            } else {
                results_panel_->show_history();
            }
        }
        _last_running = running;
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось обновить состояние поиска: {}", e.what());
    }
}

}  // namespace desktop
