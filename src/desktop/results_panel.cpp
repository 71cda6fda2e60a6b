#include "desktop/results_panel.h"
#include "desktop/qt_text.h"

#include "base/paths.h"
#include "desktop/charts_dialog.h"
#include "desktop/desktop_constants.h"
#include "desktop/flow_layout.h"
#include "desktop/lead_dialog.h"
#include "desktop/prompts.h"
#include "desktop/results_texts.h"
#include "desktop/run_report_file.h"
#include "desktop/sources_dialog.h"
#include "desktop/table_columns.h"
#include "desktop/widgets.h"
#include "desktop/zentrik_window.h"
#include "store/run_resume.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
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
// This limits the rows only, not the total in the count text: with 1200 matching leads the table
// holds 300 rows and the text says 1200.
constexpr int LEADS_SHOWN = 300;
// These indexes must follow the order in which the constructor adds the widgets to the stack.
constexpr int STACK_HISTORY = 0, STACK_RESULTS = 1, STACK_LIVE = 2;

// The widths of the 100% interface as preferred sizes; the columns the user
// reads a row by are key and stay in view.
const std::vector<ColumnSpec> HISTORY_COLUMNS{{46, false}, {330, true}, {120, true}, {150, true},
                                              {90, false}, {95, true},  {95, true},  {80, true}};
const std::vector<ColumnSpec> RESULTS_COLUMNS{{46, false},  {190, true},  {145, true}, {110, true},
                                              {120, false}, {120, true},  {220, true}, {280, true},
                                              {140, false}, {110, false}, {160, false}};
constexpr int STATUS_COLUMN = 3;
// The filters' width at 100 %.
constexpr int FILTER_WIDTH = 145;
// The panel's least width at 100 %: the key columns of both tables with
// their headers whole.
constexpr int PANEL_MIN_WIDTH = 580;

QTableWidget* make_table(const QStringList& headers, QWidget* parent) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    t->setHorizontalHeaderLabels(headers);
    t->verticalHeader()->setVisible(false);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setAlternatingRowColors(true);
    t->setSortingEnabled(false);
    t->setTextElideMode(Qt::ElideRight);
    // Tab goes on to the next control; the arrows move between rows.
    t->setTabKeyNavigation(false);
    for (int c = 0; c < t->columnCount(); ++c) t->horizontalHeaderItem(c)->setToolTip(headers[c]);
    return t;
}

// A one-line label that gives way to the filters: drawn elided when the
// header is short of room, with the whole text as its tooltip.
class ElidingLabel : public QLabel {
  public:
    using QLabel::QLabel;
    // A minimum width of zero lets the layout squeeze the label below its text width. With
    // QLabel's own hint a long context text would push the filters aside or widen the window.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
        // The tooltip is needed only when the text was cut. Comparing before setting it avoids
        // sending a tooltip change event from every repaint.
        const QString tip = shown == text() ? QString() : text();
        if (toolTip() != tip) setToolTip(tip);
    }
};

QTableWidgetItem* cell(const QString& text, bool centred = false) {
    auto* item = new QTableWidgetItem(text);
    if (centred) item->setTextAlignment(Qt::AlignCenter);
    return item;
}

void set_combo_value(QComboBox* combo, const QString& value) {
    const int i = combo->findData(value);
    combo->setCurrentIndex(i >= 0 ? i : 0);
}

QString combo_value(QComboBox* combo) {
    return combo->currentData().toString();
}

QString or_dash(const std::string& s) {
    return s.empty() ? QString("—") : q(s);
}

// The person's status, and whether the specialist has met them before.
QTableWidgetItem* status_cell(const store::LeadItem& lead) {
    QString text = q(lead.personStatusLabel);
    QString tip = text;
    if (lead.seenBefore) {
        // Short enough for the column: the mark says "met before", the tip says where.
        text = "↻ " + text;
        tip += " · уже встречался: в прошлых запусках или со статусом";
    }
    auto* item = cell(text);
    item->setToolTip(tip);
    if (lead.personStatus == store::PERSON_DO_NOT_CONTACT) {
        item->setForeground(QColor("#b42318"));
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
    } else if (lead.seenBefore) {
        item->setForeground(QColor("#8a5a00"));
    }
    return item;
}

}  // namespace

ResultsPanelView::ResultsPanelView(Hooks hooks, QWidget* parent)
    : ResultsPanel(parent), hooks_(std::move(hooks)), state_(hooks_.state ? *hooks_.state : own_state_) {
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
                                               const QString& path, const store::ExportOptions& options) {
            const std::filesystem::path out = base::u8path(path.toStdString());
            return store::export_leads(db(), out.parent_path(), f, format.toStdString(), out, options);
        };
    }
    if (hooks_.export_folder.isEmpty()) hooks_.export_folder = QDir::home().filePath("Desktop");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    title_label_ = new QLabel("Результаты", this);
    title_label_->setProperty("role", "sectionTitle");
    context_label_ = new ElidingLabel(this);
    context_label_->setProperty("role", "mutedText");
    auto changed = [this](const QString&) { filters_changed(); };
    quality_combo_ = _combo(QUALITY_OPTIONS, "best", changed);
    source_combo_ = _combo(SOURCE_OPTIONS, "all", changed);
    date_combo_ = _combo(DATE_OPTIONS, "all", changed);
    status_combo_ = new QComboBox(this);
    status_combo_->addItem("Все статусы", "all");
    for (const auto& s : store::person_statuses()) status_combo_->addItem(q(s.label), q(s.key));
    connect(status_combo_, &QComboBox::currentIndexChanged, this, [this] { filters_changed(); });
    header->addWidget(title_label_);
    header->addWidget(context_label_, 1);
    header->addStretch(1);
    for (QComboBox* c : {quality_combo_, source_combo_, date_combo_}) {
        c->setParent(this);
        c->setMinimumWidth(FILTER_WIDTH);
        header->addWidget(c);
    }
    layout->addLayout(header);

    stack_ = new QStackedWidget(this);
    history_table_ =
        make_table({"№", "Поиск", "Статус", "Запуск", "Время", "Собрано", "Проверено", "Лиды"}, stack_);
    results_table_ = make_table({"№", "Имя", "Username", "Статус", "Состояние", "Качество", "Почему подходит",
                                 "Исходная фраза", "Источник", "Найден", "Канал"},
                                stack_);
    // Several rows at once take a status.
    results_table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fit_columns(history_table_, HISTORY_COLUMNS, [this] { return state_.ui_scale; });
    fit_columns(results_table_, RESULTS_COLUMNS, [this] { return state_.ui_scale; });
    live_placeholder_ = new QWidget(stack_);
    stack_->addWidget(history_table_);
    stack_->addWidget(results_table_);
    stack_->addWidget(live_placeholder_);
    layout->addWidget(stack_, 1);
    connect(history_table_, &QTableWidget::cellDoubleClicked, this, [this] { open_selected_run(); });
    set_empty_hint(history_table_, "Запусков пока нет");
    set_empty_hint(results_table_, "Ничего не найдено — сбросьте фильтры");
    // Enter opens what the row shows; Delete asks before it deletes the run.
    on_table_keys(history_table_, [this](int key, Qt::KeyboardModifiers) {
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            open_selected_run();
            return true;
        }
        if (key == Qt::Key_Delete) {
            delete_selected_run();
            return true;
        }
        return false;
    });
    // Ctrl+1 … Ctrl+6 give the selected rows' people a status, in the menu's order.
    on_table_keys(results_table_, [this](int key, Qt::KeyboardModifiers modifiers) {
        const auto& statuses = store::person_statuses();
        if ((modifiers & Qt::ControlModifier) && key >= Qt::Key_1 &&
            key < Qt::Key_1 + static_cast<int>(statuses.size())) {
            set_selected_status(statuses[static_cast<std::size_t>(key - Qt::Key_1)].key);
            return true;
        }
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        open_selected_lead();
        return true;
    });
    status_menu_ = new QMenu(this);
    status_menu_->setObjectName("statusMenu");
    for (std::size_t i = 0; i < store::person_statuses().size(); ++i) {
        const auto& s = store::person_statuses()[i];
        auto* action = status_menu_->addAction(q(s.label));
        action->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + static_cast<int>(i))));
        action->setShortcutVisibleInContextMenu(true);
        // The table takes the keys itself; the menu only shows them.
        action->setShortcutContext(Qt::WidgetShortcut);
        connect(action, &QAction::triggered, this,
                [this, key = std::string(s.key)] { set_selected_status(key); });
    }
    results_table_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(results_table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (!results_table_->selectionModel()->hasSelection()) return;
        status_menu_->popup(results_table_->viewport()->mapToGlobal(at));
    });
    connect(results_table_, &QTableWidget::cellClicked, this,
            [this](int row, int column) { open_username_link(row, column); });
    connect(results_table_, &QTableWidget::cellDoubleClicked, this, [this] { open_selected_lead(); });

    action_row_ = new QWidget(this);
    // Wraps onto a second line rather than cutting a button's text.
    auto* actions = new FlowLayout(action_row_);
    open_run_button_ = new QPushButton("Открыть запуск", action_row_);
    history_button_ = new QPushButton("К истории", action_row_);
    delete_button_ = new QPushButton("Удалить запуск", action_row_);
    continue_button_ = new QPushButton("Продолжить", action_row_);
    continue_button_->setToolTip("Продолжить прерванный запуск: уже собранные каналы пропускаются");
    export_format_combo_ = new QComboBox(action_row_);
    export_button_ = new QPushButton("Экспорт", action_row_);
    export_do_not_contact_ = new QCheckBox("С «Не писать»", action_row_);
    export_do_not_contact_->setToolTip("Включить в файл людей со статусом «Не писать»");
    export_hash_names_ = new QCheckBox("Скрыть имена", action_row_);
    export_hash_names_->setToolTip(
        "Заменить имена и username кодом: один человек — один код в пределах файла");
    export_progress_ = new QProgressBar(action_row_);
    export_progress_->setRange(0, 0);
    export_progress_->setTextVisible(false);
    export_progress_->setFixedWidth(120);
    export_progress_->hide();
    clear_filters_button_ = new QPushButton("Очистить фильтры", action_row_);
    charts_button_ = new QPushButton("Графики", action_row_);
    report_button_ = new QPushButton("Отчёт", action_row_);
    sources_button_ = new QPushButton("Источники", action_row_);
    status_button_ = new QPushButton("Статус", action_row_);
    status_button_->setToolTip("Статус выбранных людей (Ctrl+1 … Ctrl+6)");
    status_button_->setMenu(status_menu_);
    actions->addWidget(open_run_button_);
    actions->addWidget(history_button_);
    actions->addWidget(continue_button_);
    actions->addWidget(delete_button_);
    actions->addWidget(charts_button_);
    actions->addWidget(report_button_);
    actions->addWidget(sources_button_);
    auto* gap = new QWidget(action_row_);
    gap->setFixedSize(24, 1);
    actions->addWidget(gap);
    // The people's own filter and decision, beside each other; the row wraps.
    status_combo_->setParent(action_row_);
    actions->addWidget(status_combo_);
    actions->addWidget(status_button_);
    actions->addWidget(export_format_combo_);
    actions->addWidget(export_button_);
    actions->addWidget(export_do_not_contact_);
    actions->addWidget(export_hash_names_);
    actions->addWidget(export_progress_);
    actions->addStretch();
    actions->addWidget(clear_filters_button_);
    layout->addWidget(action_row_);
    title_label_->setObjectName("resultsTitle");
    context_label_->setObjectName("resultsContext");
    quality_combo_->setObjectName("qualityFilter");
    source_combo_->setObjectName("sourceFilter");
    date_combo_->setObjectName("dateFilter");
    status_combo_->setObjectName("statusFilter");
    status_button_->setObjectName("statusButton");
    stack_->setObjectName("resultsStack");
    history_table_->setObjectName("historyTable");
    results_table_->setObjectName("leadsTable");
    action_row_->setObjectName("resultsActions");
    open_run_button_->setObjectName("openRunButton");
    history_button_->setObjectName("historyButton");
    delete_button_->setObjectName("deleteRunButton");
    continue_button_->setObjectName("continueRunButton");
    export_format_combo_->setObjectName("exportFormat");
    export_button_->setObjectName("exportButton");
    export_do_not_contact_->setObjectName("exportDoNotContact");
    export_hash_names_->setObjectName("exportHashNames");
    clear_filters_button_->setObjectName("clearFiltersButton");
    charts_button_->setObjectName("chartsButton");
    report_button_->setObjectName("reportButton");
    sources_button_->setObjectName("sourcesButton");
    export_progress_->setObjectName("exportProgress");
    populate_export_formats();

    connect(open_run_button_, &QPushButton::clicked, this, [this] { open_selected_run(); });
    connect(history_button_, &QPushButton::clicked, this, [this] { show_history(); });
    connect(delete_button_, &QPushButton::clicked, this, [this] { delete_selected_run(); });
    connect(continue_button_, &QPushButton::clicked, this, [this] { continue_selected_run(); });
    connect(export_button_, &QPushButton::clicked, this, [this] { export_current(); });
    connect(clear_filters_button_, &QPushButton::clicked, this, [this] { reset_filters(); });
    connect(charts_button_, &QPushButton::clicked, this, [this] { show_charts(); });
    connect(report_button_, &QPushButton::clicked, this, [this] { write_report(); });
    connect(sources_button_, &QPushButton::clicked, this, [this] { show_sources(); });

    sync_filters_from_controls();
    set_results_mode(false);
    apply_column_widths();
}

void ResultsPanelView::changeEvent(QEvent* event) {
    ResultsPanel::changeEvent(event);
    // The window re-applies its style sheet on every change of scale.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange) apply_column_widths();
}

void ResultsPanelView::apply_column_widths() {
    const double scale = state_.ui_scale;
    if (scale == applied_scale_ && minimumWidth() > 0) return;
    applied_scale_ = scale;
    for (QComboBox* c : {quality_combo_, source_combo_, date_combo_, status_combo_})
        c->setMinimumWidth(static_cast<int>(FILTER_WIDTH * scale));
    // Room for the key columns' headers, so that the splitter cannot push
    // them out of view.
    setMinimumWidth(static_cast<int>(PANEL_MIN_WIDTH * scale));
}

void ResultsPanelView::set_live_widget(QWidget* live) {
    stack_->removeWidget(live_placeholder_);
    live_placeholder_->deleteLater();
    live_placeholder_ = live;
    stack_->insertWidget(STACK_LIVE, live);
}

void ResultsPanelView::populate_export_formats() {
    const QString current = export_format_combo_->currentData().toString();
    const QSignalBlocker block(export_format_combo_);
    export_format_combo_->clear();
    export_format_combo_->addItem("Excel (.xlsx)", "xlsx");
    export_format_combo_->addItem("CSV (.csv)", "csv");
    export_format_combo_->addItem("JSON (.json)", "json");
    const int keep = export_format_combo_->findData(current);
    export_format_combo_->setCurrentIndex(keep >= 0 ? keep : 0);
}

void ResultsPanelView::set_results_mode(bool running) {
    ResultsFace face = ResultsFace::History;
    if (running) {
        face = ResultsFace::Live;
    } else if (state_.face == ResultsFace::Leads && state_.filters.runId) {
        face = ResultsFace::Leads;
    }
    if (face == ResultsFace::Live) {
        stack_->setCurrentIndex(STACK_LIVE);
        title_label_->setText("Ход парсинга");
        context_label_->setText("идет поиск");
    } else if (face == ResultsFace::Leads) {
        stack_->setCurrentIndex(STACK_RESULTS);
        title_label_->setText("Лиды запуска");
    } else {
        stack_->setCurrentIndex(STACK_HISTORY);
        title_label_->setText("История поисков");
        context_label_->setText("двойной клик по строке откроет результаты запуска");
    }
    const bool leads_face = face == ResultsFace::Leads;
    for (QWidget* w : std::initializer_list<QWidget*>{
             quality_combo_, source_combo_, date_combo_, status_combo_, export_format_combo_, export_button_,
             export_do_not_contact_, export_hash_names_, clear_filters_button_, history_button_,
             status_button_}) {
        w->setVisible(leads_face);
    }
    export_progress_->setVisible(leads_face && export_running_);
    open_run_button_->setVisible(face == ResultsFace::History);
    delete_button_->setVisible(face != ResultsFace::Live);
    charts_button_->setVisible(face != ResultsFace::Live);
    report_button_->setVisible(face != ResultsFace::Live);
    sources_button_->setVisible(face != ResultsFace::Live);
    action_row_->setVisible(face != ResultsFace::Live);
}

void ResultsPanelView::refresh_history() {
    runs_ = store::list_search_runs(hooks_.db(), HISTORY_LIMIT);
    fill_history_table();
    hooks_.set_count_text("Запусков: " + QString::number(runs_.size()));
}

void ResultsPanelView::fill_history_table() {
    history_table_->setRowCount(0);
    history_table_->setRowCount(static_cast<int>(runs_.size()));
    for (int r = 0; r < static_cast<int>(runs_.size()); ++r) {
        const auto& run = runs_[static_cast<std::size_t>(r)];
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
            history_table_->setItem(r, c, items[c]);
        }
    }
    hooks_.apply_row_heights(history_table_);
}

void ResultsPanelView::sync_filters_from_controls() {
    state_.filters.quality = combo_value(quality_combo_).toStdString();
    state_.filters.source = combo_value(source_combo_).toStdString();
    state_.filters.date = combo_value(date_combo_).toStdString();
    state_.filters.personStatus = combo_value(status_combo_).toStdString();
    state_.filters.contact = "username";
}

void ResultsPanelView::filters_changed() {
    sync_filters_from_controls();
    if (state_.face == ResultsFace::Leads) refresh_leads();
}

void ResultsPanelView::refresh_leads() {
    if (!state_.filters.runId) {
        refresh_history();
        return;
    }
    sync_filters_from_controls();
    const store::LeadFilters f = lead_filters();
    const std::int64_t run_id = *state_.filters.runId;
    if (shown_run_ != run_id) {
        // Another run's rows must not stand in for this one's while it loads.
        set_empty_hint(results_table_, "Загружаем лиды…");
        leads_.clear();
        fill_results_table();
        shown_run_ = run_id;
    }
    context_label_->setText(opened_run_context_text(selected_run()));
    if (!hooks_.is_running()) set_results_mode(false);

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
    if (state_.filters.runId != run_id) {
        Q_EMIT leads_loaded();
        return;
    }
    if (!answer.ok) {
        hooks_.show_status("Не удалось прочитать лиды: " + answer.message, 6000);
        Q_EMIT leads_loaded();
        return;
    }
    leads_ = std::move(answer.value.items);
    set_empty_hint(results_table_, "Ничего не найдено — сбросьте фильтры");
    fill_results_table();
    // Keyboard users go on in the rows of the run they opened.
    if (!focusWidget() || !focusWidget()->isVisible() || history_table_->hasFocus()) {
        results_table_->setFocus();
        if (results_table_->rowCount() > 0 && results_table_->currentRow() < 0)
            results_table_->setCurrentCell(0, 1);
    }
    hooks_.set_count_text("Записей: " + QString::number(answer.value.total));
    const store::HistoryRunItem* run = selected_run();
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
    results_table_->setUpdatesEnabled(false);
    results_table_->setRowCount(0);
    results_table_->setRowCount(static_cast<int>(leads_.size()));
    for (int r = 0; r < static_cast<int>(leads_.size()); ++r) {
        const auto& lead = leads_[static_cast<std::size_t>(r)];
        auto* username = cell(q(lead.username));
        if (lead.username.rfind('@', 0) == 0) {
            username->setForeground(QColor("#0067c0"));
            QFont f = username->font();
            f.setUnderline(true);
            username->setFont(f);
            username->setToolTip("Открыть профиль в Telegram");
        }
        results_table_->setItem(r, 0, cell(QString::number(r + 1), true));
        const auto tipped = [](const std::string& text) {
            auto* item = cell(q(text));
            item->setToolTip(item->text());
            return item;
        };
        results_table_->setItem(r, 1, tipped(lead.name));
        results_table_->setItem(r, 2, username);
        results_table_->setItem(r, STATUS_COLUMN, status_cell(lead));
        results_table_->setItem(r, 4, tipped(lead.stateLabel));
        auto* quality = tipped(lead.qualityLabel);
        if (lead.aiScore)
            quality->setToolTip(quality->text() + QString(" — своя оценка; ИИ: %1").arg(*lead.aiScore));
        results_table_->setItem(r, 5, quality);
        results_table_->setItem(r, 6, tipped(lead.reason));
        results_table_->setItem(r, 7, tipped(lead.message));
        results_table_->setItem(r, 8, tipped(lead.sourceLabel));
        results_table_->setItem(r, 9, tipped(lead.foundAt));
        auto* channel = cell(lead.channel.empty() ? q(lead.channelUsername) : q(lead.channel));
        channel->setToolTip(q(lead.channelUsername));
        results_table_->setItem(r, 10, channel);
    }
    results_table_->setUpdatesEnabled(true);
    hooks_.apply_row_heights(results_table_);
}

void ResultsPanelView::reset_filters() {
    {
        const QSignalBlocker a(quality_combo_), b(source_combo_), c(date_combo_), d(status_combo_);
        set_combo_value(quality_combo_, "best");
        set_combo_value(source_combo_, "all");
        set_combo_value(date_combo_, "all");
        set_combo_value(status_combo_, "all");
    }
    filters_changed();
}

void ResultsPanelView::reset_filters_for_run() {
    const QSignalBlocker a(quality_combo_), b(source_combo_), c(date_combo_), d(status_combo_);
    set_combo_value(quality_combo_, "best");
    set_combo_value(source_combo_, "all");
    set_combo_value(date_combo_, "all");
    set_combo_value(status_combo_, "all");
    sync_filters_from_controls();
}

void ResultsPanelView::show_history() {
    state_.filters.runId.reset();
    state_.face = ResultsFace::History;
    hooks_.clear_view_mode_actions();
    refresh_history();
    set_results_mode(hooks_.is_running());
}

void ResultsPanelView::open_selected_run() {
    const int row = history_table_->currentRow();
    if (row < 0 || row >= static_cast<int>(runs_.size())) return;
    hooks_.clear_view_mode_actions();
    state_.filters.runId = runs_[static_cast<std::size_t>(row)].id;
    state_.face = ResultsFace::Leads;
    reset_filters_for_run();
    refresh_leads();
}

const store::HistoryRunItem* ResultsPanelView::selected_run() const {
    if (!state_.filters.runId) return nullptr;
    for (const auto& run : runs_) {
        if (run.id == *state_.filters.runId) return &run;
    }
    return nullptr;
}

std::optional<store::HistoryRunItem> ResultsPanelView::run_for_deletion() const {
    if (state_.face == ResultsFace::Leads && state_.filters.runId) {
        if (const auto* run = selected_run()) return *run;
        store::HistoryRunItem bare;
        bare.id = *state_.filters.runId;
        return bare;
    }
    const int row = history_table_->currentRow();
    if (row < 0 || row >= static_cast<int>(runs_.size())) return std::nullopt;
    return runs_[static_cast<std::size_t>(row)];
}

void ResultsPanelView::delete_selected_run() {
    const QString title = "Удаление запуска";
    auto& p = prompts();
    if (hooks_.is_running()) {
        p.warning(this, title,
                  "Сейчас идет поиск. Дождитесь завершения или остановите его, потом удалите нужный запуск.");
        return;
    }
    const auto run = run_for_deletion();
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
    state_.filters.runId.reset();
    state_.face = ResultsFace::History;
    refresh_history();
    set_results_mode(hooks_.is_running());
    hooks_.refresh_settings();
    hooks_.show_status("Запуск удален. Удалено контактов: " + QString::number(result.ok ? result.leads : 0),
                       4000);
    // Focus stays on the history; a second Delete asks again.
    history_table_->setFocus();
}

void ResultsPanelView::continue_selected_run() {
    const QString title = "Продолжение запуска";
    auto& p = prompts();
    if (hooks_.is_running()) {
        p.warning(this, title,
                  "Сейчас идет поиск. Дождитесь его завершения, потом продолжите нужный запуск.");
        return;
    }
    const auto run = run_for_deletion();
    if (!run) {
        p.information(this, title, "Выберите запуск в истории.");
        return;
    }
    bool continuable = false;
    try {
        const auto stored = store::get_search_run(run->id);
        continuable = stored && store::run_continuable(*stored);
    } catch (const std::exception& e) {
        p.warning(this, title, QString("Не удалось прочитать запуск:\n") + QString::fromUtf8(e.what()));
        return;
    }
    if (!continuable) {
        p.information(
            this, title,
            "Этот запуск нельзя продолжить. Продолжить можно прерванный запуск, а также остановленный "
            "или завершившийся ошибкой, если у него остались собранные контакты.");
        return;
    }
    if (!hooks_.continue_run || !hooks_.continue_run(run->id)) {
        p.information(this, title, "Поиск уже идет.");
        return;
    }
    state_.filters.runId.reset();
    state_.face = ResultsFace::Live;
    set_results_mode(true);
    hooks_.show_status("Продолжаем запуск №" + QString::number(run->id), 4000);
}

void ResultsPanelView::focus_filters() {
    if (stack_->currentIndex() == STACK_RESULTS) {
        quality_combo_->setFocus(Qt::ShortcutFocusReason);
    } else if (stack_->currentIndex() == STACK_HISTORY) {
        history_table_->setFocus(Qt::ShortcutFocusReason);
        if (history_table_->rowCount() > 0 && history_table_->currentRow() < 0)
            history_table_->setCurrentCell(0, 1);
    }
}

void ResultsPanelView::set_only_latest_run(bool enabled) {
    // Switching the option off changes nothing; the view stays on the run it shows.
    if (enabled) open_latest_run();
}

void ResultsPanelView::open_latest_run() {
    auto latest = store::list_search_runs(hooks_.db(), 1);
    if (latest.empty()) {
        hooks_.clear_view_mode_actions();
        state_.filters.runId.reset();
        state_.face = ResultsFace::History;
        refresh_history();
        set_results_mode(hooks_.is_running());
        return;
    }
    // The counts of the status line come from the loaded run list, which may
    // predate this run or hold its counts from before it finished.
    bool replaced = false;
    for (auto& run : runs_) {
        if (run.id == latest.front().id) {
            run = latest.front();
            replaced = true;
        }
    }
    if (!replaced) runs_.insert(runs_.begin(), latest.front());
    state_.filters.runId = latest.front().id;
    state_.face = ResultsFace::Leads;
    refresh_leads();
}

void ResultsPanelView::export_current() {
    auto& p = prompts();
    if (!state_.filters.runId) {
        p.information(this, "Экспорт", "Сначала откройте нужный запуск из истории.");
        return;
    }
    if (export_running_) return;
    sync_filters_from_controls();
    const store::LeadFilters f = lead_filters();
    QString format = export_format_combo_->currentData().toString();
    if (format.isEmpty()) format = "xlsx";
    const QString start =
        QDir(hooks_.export_folder).filePath(default_export_filename(selected_run(), format));
    const SaveChoice choice =
        p.save_file(this, "Сохранить экспорт", start, EXPORT_FILTERS, export_filter_for(format));
    if (choice.path.isEmpty()) return;
    format = export_format_from_filter(choice.filter, format);
    const QString path = ensure_export_extension(choice.path, format);

    // The export lists every matching lead, not only the rows shown, so it
    // may take seconds: the window stays live and shows that it works.
    export_running_ = true;
    export_button_->setEnabled(false);
    export_progress_->show();
    hooks_.show_status("Экспортируем контакты...", 0);
    store::ExportOptions options;
    options.include_do_not_contact = export_do_not_contact_->isChecked();
    options.hash_names = export_hash_names_->isChecked();
    run_off_gui(
        this, [run = hooks_.export_leads, f, format, path, options] { return run(f, format, path, options); },
        [this](OffGuiResult<store::ExportResult> result) { finish_export(result); });
}

void ResultsPanelView::finish_export(const OffGuiResult<store::ExportResult>& outcome) {
    export_running_ = false;
    export_button_->setEnabled(true);
    export_progress_->hide();
    auto& p = prompts();
    if (!outcome.ok) {
        hooks_.show_status({}, 1);
        p.warning(this, "Экспорт", "Не удалось экспортировать контакты:\n" + outcome.message);
        Q_EMIT export_finished(false);
        return;
    }
    const QString path = QString::fromStdString(base::path_text(outcome.value.path));
    hooks_.show_status(QString("Экспортировано %1 контактов: %2").arg(outcome.value.count).arg(path), 5000);
    p.information(this, "Экспорт", "Файл готов:\n" + path);
    Q_EMIT export_finished(true);
}

void ResultsPanelView::show_charts() {
    const auto run = run_for_deletion();
    auto* dialog = new ChartsDialog(
        this, hooks_.db(), run ? std::optional<std::int64_t>(run->id) : std::nullopt, state_.ui_scale);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void ResultsPanelView::show_sources() {
    const auto run = run_for_deletion();
    if (!run) {
        prompts().information(this, "Источники", "Выберите запуск в истории.");
        return;
    }
    auto* dialog = new SourcesDialog(this, hooks_.db(), run->id, hooks_.export_folder, state_.ui_scale);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void ResultsPanelView::write_report() {
    auto& p = prompts();
    const auto run = run_for_deletion();
    if (!run) {
        p.information(this, "Отчёт", "Выберите запуск в истории.");
        return;
    }
    const QString start = QDir(hooks_.export_folder).filePath(default_export_filename(&*run, "pdf"));
    const SaveChoice choice =
        p.save_file(this, "Сохранить отчёт", start, "PDF (*.pdf);;HTML (*.html)", "PDF (*.pdf)");
    if (choice.path.isEmpty()) return;
    const QString format = choice.filter.contains("HTML") ? "html" : "pdf";
    const QString path = ensure_export_extension(choice.path, format);
    report_button_->setEnabled(false);
    hooks_.show_status("Готовим отчёт...", 0);
    // The figures are read off the window's thread; the charts are drawn on it.
    run_off_gui(
        this, [db = hooks_.db(), id = run->id] { return store::run_report(db, id); },
        [this, path](OffGuiResult<std::optional<store::RunReport>> figures) {
            finish_report(path, figures);
        });
}

void ResultsPanelView::finish_report(const QString& path,
                                     const OffGuiResult<std::optional<store::RunReport>>& figures) {
    report_button_->setEnabled(true);
    auto& p = prompts();
    QString failure = figures.message;
    if (figures.ok && !figures.value) failure = "Запуск уже удален или не найден.";
    if (figures.ok && figures.value) {
        try {
            write_run_report(*figures.value, base::u8path(path.toStdString()), report_format_for(path));
            hooks_.show_status("Отчёт сохранён: " + path, 5000);
            p.information(this, "Отчёт", "Файл готов:\n" + path);
            return;
        } catch (const std::exception& e) {
            failure = q(e.what());
        }
    }
    hooks_.show_status({}, 1);
    p.warning(this, "Отчёт", "Не удалось подготовить отчёт:\n" + failure);
}

void ResultsPanelView::open_selected_lead() {
    const int row = results_table_->currentRow();
    if (row < 0 || row >= static_cast<int>(leads_.size())) return;
    std::optional<store::LeadCard> card;
    try {
        card = store::lead_detail(hooks_.db(), leads_[static_cast<std::size_t>(row)].id);
    } catch (const std::exception&) {
        return;
    }
    if (!card) return;
    std::optional<store::PersonCard> person;
    try {
        person = store::person_card(hooks_.db(), leads_[static_cast<std::size_t>(row)].personId);
    } catch (const std::exception&) {
    }
    // Modal to the window, but not a nested event loop: the poll keeps running.
    auto* dialog = new LeadDialog(*card, this, std::move(person), hooks_.db());
    connect(dialog, &LeadDialog::person_changed, this, [this] { refresh_leads(); });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Back on the row it was opened from, for the keyboard.
    connect(dialog, &QDialog::finished, results_table_, [table = results_table_] { table->setFocus(); });
    dialog->open();
}

std::vector<std::int64_t> ResultsPanelView::selected_person_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& range : results_table_->selectionModel()->selectedRows()) {
        const int row = range.row();
        if (row >= 0 && row < static_cast<int>(leads_.size()))
            ids.push_back(leads_[static_cast<std::size_t>(row)].personId);
    }
    return ids;
}

void ResultsPanelView::set_selected_status(const std::string& status) {
    const auto ids = selected_person_ids();
    if (ids.empty()) return;
    const int current = results_table_->currentRow();
    // Off the window's thread: a run writing at the same moment holds the file briefly.
    run_off_gui(
        this, [ids, status] { return store::set_person_status(ids, status); },
        [this, status, current](OffGuiResult<std::int64_t> result) {
            if (!result.ok) {
                prompts().warning(this, "Статус", "Не удалось сохранить статус:\n" + result.message);
                return;
            }
            // Said once the table shows it, after the page's own counts.
            const QString said =
                QString("Статус «%1»: людей %2").arg(q(store::person_status_label(status))).arg(result.value);
            connect(
                this, &ResultsPanelView::leads_loaded, this,
                [this, said, current] {
                    hooks_.show_status(said, 3000);
                    if (current >= 0 && current < results_table_->rowCount())
                        results_table_->setCurrentCell(current, 1);
                },
                Qt::SingleShotConnection);
            refresh_leads();
        });
}

void ResultsPanelView::open_username_link(int row, int column) {
    if (column != 2 || row < 0 || row >= static_cast<int>(leads_.size())) return;
    const QTableWidgetItem* shown = results_table_->item(row, column);
    if (!shown) return;
    const QString url = telegram_profile_url(shown->text());
    if (!url.isEmpty()) prompts().open_url(QUrl(url));
}

ResultsPanel* _create_results_panel(ZentrikQtWindow& window, QWidget* live_panel) {
    ResultsPanelView::Hooks hooks;
    hooks.state = &window.view_state();
    hooks.is_running = [&window] { return window.driver().is_running(); };
    hooks.current_run_id = [&window] { return window.driver().current_run_id(); };
    hooks.continue_run = [&window](std::int64_t id) {
        return window.driver().continue_search_background(id);
    };
    hooks.show_status = [&window](const QString& text, int ms) { window.show_status_message(text, ms); };
    hooks.set_count_text = [&window](const QString& text) { window.set_count_text(text); };
    hooks.clear_view_mode_actions = [&window] { window.clear_view_mode_actions(); };
    hooks.refresh_settings = [&window] {
        if (window.settings_page()) window.settings_page()->refresh_settings();
    };
    hooks.apply_row_heights = [&window](QTableWidget* table) { window.apply_row_heights(table); };
    auto* panel = new ResultsPanelView(std::move(hooks));
    for (auto* table : panel->findChildren<QTableWidget*>()) window.register_table(table, TableKind::Data);
    panel->set_live_widget(live_panel);
    return panel;
}

}  // namespace desktop
