#include "desktop/results_panel.h"
#include "desktop/qt_text.h"

#include "base/json.h"
#include "desktop/desktop_constants.h"
#include "desktop/lead_dialog.h"
#include "desktop/prompts.h"
#include "desktop/results_texts.h"
#include "desktop/widgets.h"
#include "desktop/zentrik_window.h"

#include <QAbstractItemView>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace desktop {
namespace {

constexpr int HISTORY_LIMIT = 100;
constexpr int LEADS_SHOWN = 300;
constexpr int STACK_HISTORY = 0, STACK_RESULTS = 1, STACK_LIVE = 2;

const std::vector<int> HISTORY_WIDTHS{46, 330, 120, 150, 90, 95, 95};
const std::vector<int> RESULTS_WIDTHS{46, 190, 145, 120, 120, 220, 280, 140};

// The column widths are those of the 100% interface; larger fonts get
// proportionally wider columns so that the headers stay whole.
void apply_widths(QTableWidget* t, const std::vector<int>& widths, double scale) {
    for (std::size_t i = 0; i < widths.size(); ++i)
        t->setColumnWidth(static_cast<int>(i), static_cast<int>(widths[i] * scale));
}

QTableWidget* make_table(const QStringList& headers, const std::vector<int>& widths, QWidget* parent) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->setVisible(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setAlternatingRowColors(true);
    t->setSortingEnabled(false);
    t->horizontalHeader()->setStretchLastSection(true);
    for (std::size_t i = 0; i < widths.size(); ++i) t->setColumnWidth(static_cast<int>(i), widths[i]);
    return t;
}

// A one-line label that gives way to the filters: drawn elided when the
// header is short of room, with the whole text as its tooltip.
class ElidingLabel : public QLabel {
  public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
        const QString tip = shown == text() ? QString() : text();
        if (toolTip() != tip) setToolTip(tip);
    }
};

QTableWidgetItem* cell(const QString& text, bool centred = false) {
    auto* item = new QTableWidgetItem(text);
    if (centred) item->setTextAlignment(Qt::AlignCenter);
    return item;
}

QString or_dash(const std::string& s) {
    return s.empty() ? QString("—") : q(s);
}

}  // namespace

ResultsPanelView::ResultsPanelView(Hooks hooks, QWidget* parent)
    : ResultsPanel(parent),
      hooks_(std::move(hooks)),
      own_filters_{{"scope", "last"},
                   {"quality", "best"},
                   {"source", "all"},
                   {"date", "all"},
                   {"contact", "username"}},
      filters(hooks_.filters ? *hooks_.filters : own_filters_),
      selected_run_id(hooks_.selected_run_id ? *hooks_.selected_run_id : own_selected_run_id_),
      results_mode(hooks_.results_mode ? *hooks_.results_mode : own_results_mode_) {
    if (!hooks_.is_running) hooks_.is_running = [] { return false; };
    if (!hooks_.current_run_id) hooks_.current_run_id = [] { return std::optional<std::int64_t>(); };
    if (!hooks_.show_status) hooks_.show_status = [](const QString&, int) {};
    if (!hooks_.set_count_text) hooks_.set_count_text = [](const QString&) {};
    if (!hooks_.clear_view_mode_actions) hooks_.clear_view_mode_actions = [] {};
    if (!hooks_.refresh_settings) hooks_.refresh_settings = [] {};
    if (!hooks_.apply_row_heights) {
        hooks_.apply_row_heights = [](QTableWidget* t) {
            t->verticalHeader()->setDefaultSectionSize(34);
            for (int r = 0; r < t->rowCount(); ++r) t->setRowHeight(r, 34);
        };
    }
    if (!hooks_.db) hooks_.db = [] { return store::views_db_path(); };
    if (!hooks_.delete_run) hooks_.delete_run = [](std::int64_t id) { return store::delete_search_run(id); };
    if (!hooks_.export_leads) {
        hooks_.export_leads = [db = hooks_.db](const store::LeadFilters& f, const QString& format,
                                               const QString& path) {
            const std::filesystem::path out = path.toStdString();
            return store::export_leads(db(), out.parent_path(), f, format.toStdString(), out);
        };
    }
    if (hooks_.export_folder.isEmpty()) hooks_.export_folder = QDir::home().filePath("Desktop");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    title_label = new QLabel("Результаты", this);
    title_label->setObjectName("sectionTitle");
    context_label = new ElidingLabel(this);
    context_label->setObjectName("mutedText");
    auto changed = [this](const QString&) { _filters_changed(); };
    quality_combo = _combo(QUALITY_OPTIONS, "best", changed);
    source_combo = _combo(SOURCE_OPTIONS, "all", changed);
    date_combo = _combo(DATE_OPTIONS, "all", changed);
    header->addWidget(title_label);
    header->addWidget(context_label, 1);
    header->addStretch(1);
    for (QComboBox* c : {quality_combo, source_combo, date_combo}) {
        c->setParent(this);
        c->setFixedWidth(145);
        header->addWidget(c);
    }
    layout->addLayout(header);

    stack = new QStackedWidget(this);
    history_table = make_table({"№", "Поиск", "Статус", "Запуск", "Время", "Собрано", "Проверено", "Лиды"},
                               HISTORY_WIDTHS, stack);
    results_table = make_table({"№", "Имя", "Username", "Состояние", "Качество", "Почему подходит",
                                "Исходная фраза", "Источник", "Найден"},
                               RESULTS_WIDTHS, stack);
    live_placeholder_ = new QWidget(stack);
    stack->addWidget(history_table);
    stack->addWidget(results_table);
    stack->addWidget(live_placeholder_);
    layout->addWidget(stack, 1);
    connect(history_table, &QTableWidget::cellDoubleClicked, this, [this] { open_selected_run(); });
    connect(results_table, &QTableWidget::cellClicked, this,
            [this](int row, int column) { open_username_link(row, column); });
    connect(results_table, &QTableWidget::cellDoubleClicked, this, [this] { open_selected_lead(); });

    action_row = new QWidget(this);
    auto* actions = new QHBoxLayout(action_row);
    actions->setContentsMargins(0, 0, 0, 0);
    open_run_button = new QPushButton("Открыть запуск", action_row);
    history_button = new QPushButton("К истории", action_row);
    delete_button = new QPushButton("Удалить запуск", action_row);
    export_format_combo = new QComboBox(action_row);
    export_button = new QPushButton("Экспорт", action_row);
    export_progress = new QProgressBar(action_row);
    export_progress->setRange(0, 0);
    export_progress->setTextVisible(false);
    export_progress->setFixedWidth(120);
    export_progress->hide();
    clear_filters_button = new QPushButton("Очистить фильтры", action_row);
    actions->addWidget(open_run_button);
    actions->addWidget(history_button);
    actions->addWidget(delete_button);
    actions->addSpacing(120);
    actions->addWidget(export_format_combo);
    actions->addWidget(export_button);
    actions->addWidget(export_progress);
    actions->addStretch(1);
    actions->addWidget(clear_filters_button);
    layout->addWidget(action_row);
    _populate_export_formats();

    connect(open_run_button, &QPushButton::clicked, this, [this] { open_selected_run(); });
    connect(history_button, &QPushButton::clicked, this, [this] { show_history(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected_run(); });
    connect(export_button, &QPushButton::clicked, this, [this] { export_current(); });
    connect(clear_filters_button, &QPushButton::clicked, this, [this] { reset_filters(); });

    _sync_filters_from_controls();
    _set_results_mode(false);
}

void ResultsPanelView::changeEvent(QEvent* event) {
    ResultsPanel::changeEvent(event);
    // The window re-applies its style sheet on every change of scale.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) apply_column_widths();
}

void ResultsPanelView::apply_column_widths() {
    const double scale = hooks_.ui_scale ? hooks_.ui_scale() : 1.0;
    if (scale == applied_scale_) return;
    applied_scale_ = scale;
    apply_widths(history_table, HISTORY_WIDTHS, scale);
    apply_widths(results_table, RESULTS_WIDTHS, scale);
}

void ResultsPanelView::set_live_widget(QWidget* live) {
    stack->removeWidget(live_placeholder_);
    live_placeholder_->deleteLater();
    live_placeholder_ = live;
    stack->insertWidget(STACK_LIVE, live);
}

void ResultsPanelView::_populate_export_formats() {
    const QString current = export_format_combo->currentData().toString();
    const QSignalBlocker block(export_format_combo);
    export_format_combo->clear();
    export_format_combo->addItem("Excel (.xlsx)", "xlsx");
    export_format_combo->addItem("CSV (.csv)", "csv");
    export_format_combo->addItem("JSON (.json)", "json");
    const int keep = export_format_combo->findData(current);
    export_format_combo->setCurrentIndex(keep >= 0 ? keep : 0);
}

void ResultsPanelView::_set_results_mode(bool running) {
    std::string face = "history";
    if (running) {
        face = "live";
    } else if (results_mode == "leads" && selected_run_id) {
        face = "leads";
    }
    if (face == "live") {
        stack->setCurrentIndex(STACK_LIVE);
        title_label->setText("Ход парсинга");
        context_label->setText("идет поиск");
    } else if (face == "leads") {
        stack->setCurrentIndex(STACK_RESULTS);
        title_label->setText("Лиды запуска");
    } else {
        stack->setCurrentIndex(STACK_HISTORY);
        title_label->setText("История поисков");
        context_label->setText("двойной клик по строке откроет результаты запуска");
    }
    const bool leads_face = face == "leads";
    for (QWidget* w :
         std::initializer_list<QWidget*>{quality_combo, source_combo, date_combo, export_format_combo,
                                         export_button, clear_filters_button, history_button}) {
        w->setVisible(leads_face);
    }
    export_progress->setVisible(leads_face && export_running_);
    open_run_button->setVisible(face == "history");
    delete_button->setVisible(face != "live");
    action_row->setVisible(face != "live");
}

void ResultsPanelView::refresh_history() {
    search_runs = store::list_search_runs(hooks_.db(), HISTORY_LIMIT);
    fill_history_table();
    hooks_.set_count_text("Запусков: " + QString::number(search_runs.size()));
}

void ResultsPanelView::fill_history_table() {
    history_table->setRowCount(0);
    history_table->setRowCount(static_cast<int>(search_runs.size()));
    for (int r = 0; r < static_cast<int>(search_runs.size()); ++r) {
        const auto& run = search_runs[static_cast<std::size_t>(r)];
        const QString tip = run_tooltip(run);
        const QString title = run.title.empty() ? QString("Поиск") : q(run.title);
        QTableWidgetItem* items[] = {cell(QString::number(r + 1), true),
                                     cell(title),
                                     cell(or_dash(run.statusLabel)),
                                     cell(human_run_started(run.startedAt)),
                                     cell(or_dash(run.duration)),
                                     cell(QString::number(run.found), true),
                                     cell(QString::number(run.checked), true),
                                     cell(QString::number(run.qualified), true)};
        for (int c = 0; c < 8; ++c) {
            items[c]->setToolTip(tip);
            history_table->setItem(r, c, items[c]);
        }
    }
    hooks_.apply_row_heights(history_table);
}

void ResultsPanelView::_sync_filters_from_controls() {
    filters["quality"] = combo_value(quality_combo).toStdString();
    filters["source"] = combo_value(source_combo).toStdString();
    filters["date"] = combo_value(date_combo).toStdString();
    filters["contact"] = "username";
}

store::LeadFilters ResultsPanelView::lead_filters() const {
    base::Json j = base::Json::object();
    for (const auto& [key, value] : filters) j[key] = value;
    store::LeadFilters f = store::LeadFilters::from_json(j);
    f.runId = selected_run_id;
    return f;
}

void ResultsPanelView::_filters_changed() {
    _sync_filters_from_controls();
    if (results_mode == "leads") refresh_leads();
}

void ResultsPanelView::refresh_leads() {
    if (!selected_run_id) {
        refresh_history();
        return;
    }
    _sync_filters_from_controls();
    const store::LeadFilters f = lead_filters();
    const std::int64_t run_id = *selected_run_id;
    if (shown_run_ != run_id) {
        // Another run's rows must not stand in for this one's while it loads.
        leads.clear();
        fill_results_table();
        shown_run_ = run_id;
    }
    context_label->setText(opened_run_context_text(_selected_run()));
    if (!hooks_.is_running()) _set_results_mode(false);

    // Counting every match of a big run takes longer than the window may
    // stand still, so the page is read on a worker; only the newest request
    // is shown.
    const std::uint64_t generation = ++leads_generation_;
    run_off_gui(
        this, [db = hooks_.db(), f] { return store::list_leads(db, f, LEADS_SHOWN); },
        [this, generation, run_id](OffGuiResult<store::LeadPage> result) {
            apply_leads(generation, run_id, std::move(result));
        });
}

void ResultsPanelView::apply_leads(std::uint64_t generation, std::int64_t run_id,
                                   OffGuiResult<store::LeadPage> answer) {
    if (generation != leads_generation_) return;
    if (selected_run_id != run_id) {
        Q_EMIT leads_loaded();
        return;
    }
    if (!answer.ok) {
        hooks_.show_status("Не удалось прочитать лиды: " + answer.message, 6000);
        Q_EMIT leads_loaded();
        return;
    }
    leads = std::move(answer.value.items);
    fill_results_table();
    hooks_.set_count_text("Записей: " + QString::number(answer.value.total));
    const store::HistoryRunItem* run = _selected_run();
    const store::LeadCounts zero;
    const std::int64_t found = run ? run->found : zero.found;
    const std::int64_t checked = run ? run->checked : zero.checked;
    const std::int64_t qualified = run ? run->qualified : zero.qualified;
    hooks_.show_status(
        QString("Найдено: %1   Проверено: %2   Лиды: %3").arg(found).arg(checked).arg(qualified), 2500);
    Q_EMIT leads_loaded();
}

void ResultsPanelView::fill_results_table() {
    // Filling 300 rows with the table's own updates on would relayout per cell.
    results_table->setUpdatesEnabled(false);
    results_table->setRowCount(0);
    results_table->setRowCount(static_cast<int>(leads.size()));
    for (int r = 0; r < static_cast<int>(leads.size()); ++r) {
        const auto& lead = leads[static_cast<std::size_t>(r)];
        auto* username = cell(q(lead.username));
        if (lead.username.rfind('@', 0) == 0) {
            username->setForeground(QColor("#0067c0"));
            QFont f = username->font();
            f.setUnderline(true);
            username->setFont(f);
            username->setToolTip("Открыть профиль в Telegram");
        }
        results_table->setItem(r, 0, cell(QString::number(r + 1), true));
        results_table->setItem(r, 1, cell(q(lead.name)));
        results_table->setItem(r, 2, username);
        results_table->setItem(r, 3, cell(q(lead.stateLabel)));
        results_table->setItem(r, 4, cell(q(lead.qualityLabel)));
        results_table->setItem(r, 5, cell(q(lead.reason)));
        results_table->setItem(r, 6, cell(q(lead.message)));
        results_table->setItem(r, 7, cell(q(lead.sourceLabel)));
        results_table->setItem(r, 8, cell(q(lead.foundAt)));
    }
    results_table->setUpdatesEnabled(true);
    hooks_.apply_row_heights(results_table);
}

void ResultsPanelView::reset_filters() {
    {
        const QSignalBlocker a(quality_combo), b(source_combo), c(date_combo);
        set_combo_value(quality_combo, "best");
        set_combo_value(source_combo, "all");
        set_combo_value(date_combo, "all");
    }
    _filters_changed();
}

void ResultsPanelView::reset_filters_for_run() {
    const QSignalBlocker a(quality_combo), b(source_combo), c(date_combo);
    set_combo_value(quality_combo, "best");
    set_combo_value(source_combo, "all");
    set_combo_value(date_combo, "all");
    _sync_filters_from_controls();
}

void ResultsPanelView::show_history() {
    selected_run_id.reset();
    results_mode = "history";
    hooks_.clear_view_mode_actions();
    refresh_history();
    _set_results_mode(hooks_.is_running());
}

void ResultsPanelView::open_selected_run() {
    const int row = history_table->currentRow();
    if (row < 0 || row >= static_cast<int>(search_runs.size())) return;
    hooks_.clear_view_mode_actions();
    selected_run_id = search_runs[static_cast<std::size_t>(row)].id;
    results_mode = "leads";
    reset_filters_for_run();
    refresh_leads();
}

const store::HistoryRunItem* ResultsPanelView::_selected_run() const {
    if (!selected_run_id) return nullptr;
    for (const auto& run : search_runs) {
        if (run.id == *selected_run_id) return &run;
    }
    return nullptr;
}

std::optional<store::HistoryRunItem> ResultsPanelView::_run_for_deletion() const {
    if (results_mode == "leads" && selected_run_id) {
        if (const auto* run = _selected_run()) return *run;
        store::HistoryRunItem bare;
        bare.id = *selected_run_id;
        return bare;
    }
    const int row = history_table->currentRow();
    if (row < 0 || row >= static_cast<int>(search_runs.size())) return std::nullopt;
    return search_runs[static_cast<std::size_t>(row)];
}

void ResultsPanelView::delete_selected_run() {
    const QString title = "Удаление запуска";
    auto& p = prompts();
    if (hooks_.is_running()) {
        p.warning(this, title,
                  "Сейчас идет поиск. Дождитесь завершения или остановите его, потом удалите нужный запуск.");
        return;
    }
    const auto run = _run_for_deletion();
    if (!run) {
        p.information(this, title, "Выберите запуск в истории.");
        return;
    }
    if (hooks_.current_run_id() == run->id) {
        p.warning(this, title, "Этот запуск сейчас выполняется. Его нельзя удалить во время работы.");
        return;
    }
    const QString name = run->title.empty() ? "Запуск #" + QString::number(run->id) : q(run->title);
    const QString question = QString(
                                 "Удалить «%1»?\n\nБудут удалены контакты и статистика этого запуска:\n"
                                 "собрано: %2, проверено: %3, лидов: %4.\n\n"
                                 "Ключевые слова, настройки и найденные каналы останутся.")
                                 .arg(name)
                                 .arg(run->found)
                                 .arg(run->checked)
                                 .arg(run->qualified);
    if (!p.question(this, "Удалить запуск?", question)) return;
    store::DeleteRunResult result;
    try {
        result = hooks_.delete_run(run->id);
    } catch (const std::exception& e) {
        p.warning(this, title, QString("Не удалось удалить запуск:\n") + QString::fromUtf8(e.what()));
        return;
    }
    if (!result.ok) p.information(this, title, "Запуск уже удален или не найден.");
    selected_run_id.reset();
    results_mode = "history";
    refresh_history();
    _set_results_mode(hooks_.is_running());
    hooks_.refresh_settings();
    hooks_.show_status("Запуск удален. Удалено контактов: " + QString::number(result.ok ? result.leads : 0),
                       4000);
}

void ResultsPanelView::set_only_latest_run(bool enabled) {
    if (enabled) open_latest_run();
}

void ResultsPanelView::open_latest_run() {
    auto latest = store::list_search_runs(hooks_.db(), 1);
    if (latest.empty()) {
        hooks_.clear_view_mode_actions();
        selected_run_id.reset();
        results_mode = "history";
        refresh_history();
        _set_results_mode(hooks_.is_running());
        return;
    }
    // The counts of the status line come from the loaded run list, which may
    // predate this run or hold its counts from before it finished.
    bool replaced = false;
    for (auto& run : search_runs) {
        if (run.id == latest.front().id) {
            run = latest.front();
            replaced = true;
        }
    }
    if (!replaced) search_runs.insert(search_runs.begin(), latest.front());
    selected_run_id = latest.front().id;
    results_mode = "leads";
    refresh_leads();
}

void ResultsPanelView::export_current() {
    auto& p = prompts();
    if (!selected_run_id) {
        p.information(this, "Экспорт", "Сначала откройте нужный запуск из истории.");
        return;
    }
    if (export_running_) return;
    _sync_filters_from_controls();
    const store::LeadFilters f = lead_filters();
    QString format = export_format_combo->currentData().toString();
    if (format.isEmpty()) format = "xlsx";
    const QString start =
        QDir(hooks_.export_folder).filePath(default_export_filename(_selected_run(), format));
    const SaveChoice choice =
        p.save_file(this, "Сохранить экспорт", start, EXPORT_FILTERS, export_filter_for(format));
    if (choice.path.isEmpty()) return;
    format = export_format_from_filter(choice.filter, format);
    const QString path = ensure_export_extension(choice.path, format);

    // The export lists every matching lead, not only the rows shown, so it
    // may take seconds: the window stays live and shows that it works.
    export_running_ = true;
    export_button->setEnabled(false);
    export_progress->show();
    hooks_.show_status("Экспортируем контакты...", 0);
    run_off_gui(
        this, [run = hooks_.export_leads, f, format, path] { return run(f, format, path); },
        [this](OffGuiResult<store::ExportResult> result) { finish_export(result); });
}

void ResultsPanelView::finish_export(const OffGuiResult<store::ExportResult>& outcome) {
    export_running_ = false;
    export_button->setEnabled(true);
    export_progress->hide();
    auto& p = prompts();
    if (!outcome.ok) {
        hooks_.show_status({}, 1);
        p.warning(this, "Экспорт", "Не удалось экспортировать контакты:\n" + outcome.message);
        Q_EMIT export_finished(false);
        return;
    }
    const QString path = QString::fromStdString(outcome.value.path.string());
    hooks_.show_status(QString("Экспортировано %1 контактов: %2").arg(outcome.value.count).arg(path), 5000);
    p.information(this, "Экспорт", "Файл готов:\n" + path);
    Q_EMIT export_finished(true);
}

void ResultsPanelView::open_selected_lead() {
    const int row = results_table->currentRow();
    if (row < 0 || row >= static_cast<int>(leads.size())) return;
    std::optional<store::LeadCard> card;
    try {
        card = store::lead_detail(hooks_.db(), leads[static_cast<std::size_t>(row)].id);
    } catch (const std::exception&) {
        return;
    }
    if (!card) return;
    // Modal to the window, but not a nested event loop: the poll keeps running.
    auto* dialog = new LeadDialog(*card, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void ResultsPanelView::open_username_link(int row, int column) {
    if (column != 2 || row < 0 || row >= static_cast<int>(leads.size())) return;
    const QString url = telegram_profile_url(q(leads[static_cast<std::size_t>(row)].username));
    if (!url.isEmpty()) prompts().open_url(QUrl(url));
}

void ResultsPanelView::set_combo_value(QComboBox* combo, const QString& value) {
    const int i = combo->findData(value);
    combo->setCurrentIndex(i >= 0 ? i : 0);
}

QString ResultsPanelView::combo_value(QComboBox* combo) const {
    return combo->currentData().toString();
}

ResultsPanel* _create_results_panel(ZentrikQtWindow& window, QWidget* live_panel) {
    ResultsPanelView::Hooks hooks;
    hooks.filters = &window.filters;
    hooks.selected_run_id = &window.selected_run_id;
    hooks.results_mode = &window.results_mode;
    hooks.is_running = [&window] { return window.driver().is_running(); };
    hooks.current_run_id = [&window] { return window.driver().current_run_id(); };
    hooks.show_status = [&window](const QString& text, int ms) { window.show_status_message(text, ms); };
    hooks.set_count_text = [&window](const QString& text) { window.set_count_text(text); };
    hooks.clear_view_mode_actions = [&window] { window._clear_view_mode_actions(); };
    hooks.refresh_settings = [&window] {
        if (window.settings_page()) window.settings_page()->refresh_settings();
    };
    hooks.apply_row_heights = [&window](QTableWidget* table) { window.apply_row_heights(table); };
    hooks.ui_scale = [&window] { return window.ui_scale; };
    auto* panel = new ResultsPanelView(std::move(hooks));
    window.register_table(panel->history_table, TableKind::Data);
    window.register_table(panel->results_table, TableKind::Data);
    panel->set_live_widget(live_panel);
    return panel;
}

}  // namespace desktop
