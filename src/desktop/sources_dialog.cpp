#include "desktop/sources_dialog.h"

#include "desktop/results_texts.h"

#include "desktop/off_gui.h"
#include "desktop/prompts.h"
#include "desktop/qt_text.h"
#include "run/run_plan.h"
#include "store/run_plans.h"
#include "store/source_outcomes.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace desktop {
namespace {

struct SourceFigures {
    std::vector<store::SourceRow> sources;
    std::vector<store::SearchUnitRecord> units;
    std::optional<store::StoredPlan> plan;
};

// The run's plan beside what it measured, row by row.
void fill_plan_table(QTableWidget* t, const std::optional<store::StoredPlan>& stored) {
    t->setRowCount(0);
    if (!stored || !stored->plan_json) return;
    const auto plan = run::RunPlan::from_text(*stored->plan_json);
    std::optional<run::RunMeasure> measure;
    if (stored->actual_json) measure = run::RunMeasure::from_text(*stored->actual_json);
    const auto total = [](const std::map<std::string, std::int64_t>& calls) {
        std::int64_t n = 0;
        for (const auto& [m, c] : calls) n += c;
        return n;
    };
    struct Row {
        QString what, planned, measured;
    };
    const QString none = "—";
    std::vector<Row> rows = {
        {"Запросы к Telegram", QString::number(plan.total_calls()),
         measure ? QString::number(total(measure->calls())) : none},
        {"Паузы Telegram подряд", q(run::duration_text(plan.pause_seconds)),
         measure ? q(run::duration_text(measure->pause_seconds())) : none},
        {"Поисковые запросы и хэштеги", QString::number(plan.channel_queries + plan.hashtags),
         measure ? QString::number(measure->queries + measure->hashtags) : none},
        {"Каналов прочитано", QString::number(plan.channels_to_read),
         measure ? QString::number(measure->channels_read) : none},
        {"Запросы к ИИ", QString::number(plan.expansion_requests + plan.scoring_requests),
         measure ? QString::number(measure->ai_requests) : none},
        {"Токены ИИ", QString::number(plan.input_tokens + plan.output_tokens),
         measure ? QString::number(measure->ai_input_tokens + measure->ai_output_tokens) : none},
    };
    std::set<std::string> methods;
    for (const auto& [m, n] : plan.calls) methods.insert(m);
    if (measure)
        for (const auto& [m, n] : measure->calls()) methods.insert(m);
    for (const auto& m : methods) {
        const auto p = plan.calls.find(m);
        const auto calls = measure ? measure->calls() : std::map<std::string, std::int64_t>{};
        const auto a = calls.find(m);
        rows.push_back({"  " + q(m), QString::number(p == plan.calls.end() ? 0 : p->second),
                        measure ? QString::number(a == calls.end() ? 0 : a->second) : none});
    }
    t->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const auto& r = rows[static_cast<std::size_t>(i)];
        t->setItem(i, 0, new QTableWidgetItem(r.what));
        for (int col : {1, 2}) {
            auto* item = new QTableWidgetItem(col == 1 ? r.planned : r.measured);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            t->setItem(i, col, item);
        }
    }
}

// A number cell that sorts as a number.
QTableWidgetItem* number_item(std::int64_t n) {
    auto* item = new QTableWidgetItem;
    item->setData(Qt::DisplayRole, static_cast<qlonglong>(n));
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

QTableWidgetItem* text_item(const std::string& text) {
    return new QTableWidgetItem(q(text));
}

QTableWidget* make_table(QWidget* parent, const char* name, const QStringList& headers) {
    auto* t = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    t->setObjectName(name);
    t->setHorizontalHeaderLabels(headers);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->verticalHeader()->setVisible(false);
    t->horizontalHeader()->setStretchLastSection(false);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    return t;
}

}  // namespace

SourcesDialog::SourcesDialog(QWidget* parent, std::filesystem::path db, std::int64_t run_id,
                             QString export_folder, double scale)
    : QDialog(parent),
      db_(std::move(db)),
      run_id_(run_id),
      export_folder_(std::move(export_folder)),
      state_label_(new QLabel("Загружаем…", this)),
      sources_table_(
          make_table(this, "sourcesTable",
                     {"Канал", "Итог", "Посты", "Комментарии", "Люди", "Лиды", "Квалифицированы"})),
      units_table_(make_table(this, "searchUnitsTable",
                              {"Поисковый запрос", "Вид", "Найдено", "Оставлено", "Отброшено"})),
      plan_table_(make_table(this, "planTable", {"План и факт", "План", "Факт"})),
      export_button_(new QPushButton("Экспорт", this)) {
    setWindowTitle("Источники");
    setObjectName("sourcesDialog");
    // The interface's scale, within the screen the dialog opens on.
    QSize size(static_cast<int>(1100 * scale), static_cast<int>(700 * scale));
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    resize(size);
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    state_label_->setObjectName("sourcesState");
    state_label_->setWordWrap(true);
    layout->addWidget(state_label_);
    sources_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    auto* split = new QSplitter(Qt::Vertical, this);
    plan_table_->setVisible(false);
    split->addWidget(plan_table_);
    split->addWidget(sources_table_);
    split->addWidget(units_table_);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    split->setStretchFactor(2, 2);
    layout->addWidget(split, 1);
    auto* buttons = new QDialogButtonBox(this);
    export_button_->setObjectName("sourcesExportButton");
    export_button_->setEnabled(false);
    buttons->addButton(export_button_, QDialogButtonBox::ActionRole);
    buttons->addButton("Закрыть", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(export_button_, &QPushButton::clicked, this, [this] { export_sources(); });
    layout->addWidget(buttons);

    run_off_gui(
        this,
        [db = db_, run_id] {
            SourceFigures f;
            f.sources = store::list_run_sources(db, run_id);
            f.units = store::list_search_units(db, run_id);
            f.plan = store::read_run_plan(db, run_id);
            return f;
        },
        [this](OffGuiResult<SourceFigures> result) {
            if (!result.ok) {
                state_label_->setText("Не удалось прочитать источники запуска:\n" + result.message);
                return;
            }
            const auto& f = result.value;
            fill_plan_table(plan_table_, f.plan);
            plan_table_->setVisible(plan_table_->rowCount() > 0);
            state_label_->setText(f.sources.empty() ? "Запуск не записал итогов по источникам"
                                                    : QString("Источников: %1, поисковых запросов: %2")
                                                          .arg(f.sources.size())
                                                          .arg(f.units.size()));
            sources_table_->setSortingEnabled(false);
            sources_table_->setRowCount(static_cast<int>(f.sources.size()));
            for (int i = 0; i < static_cast<int>(f.sources.size()); ++i) {
                const auto& s = f.sources[static_cast<std::size_t>(i)];
                auto* title = text_item(s.title);
                if (!s.username.empty()) title->setToolTip(q("@" + s.username));
                sources_table_->setItem(i, 0, title);
                auto* reason = text_item(s.reason);
                reason->setToolTip(q(s.reason));  // a narrow column elides it
                sources_table_->setItem(i, 1, reason);
                sources_table_->setItem(i, 2, number_item(s.posts));
                sources_table_->setItem(i, 3, number_item(s.comments));
                sources_table_->setItem(i, 4, number_item(s.people));
                sources_table_->setItem(i, 5, number_item(s.leads));
                sources_table_->setItem(i, 6, number_item(s.qualified));
            }
            // Titles are short and reasons long: the channel column takes what
            // its titles need, up to a third of the table, and the reason the rest.
            {
                auto* header = sources_table_->horizontalHeader();
                const int room =
                    sources_table_->isVisible() ? sources_table_->viewport()->width() : width() - 40;
                header->setSectionResizeMode(0, QHeaderView::Interactive);
                sources_table_->resizeColumnToContents(0);
                header->resizeSection(0, std::min(header->sectionSize(0), std::max(160, room / 3)));
            }
            // The store's order (most leads first) until the user sorts.
            sources_table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
            sources_table_->setSortingEnabled(true);
            units_table_->setSortingEnabled(false);
            units_table_->setRowCount(static_cast<int>(f.units.size()));
            for (int i = 0; i < static_cast<int>(f.units.size()); ++i) {
                const auto& u = f.units[static_cast<std::size_t>(i)];
                units_table_->setItem(i, 0, text_item(u.unit));
                units_table_->setItem(i, 1, new QTableWidgetItem(u.kind == "hashtag" ? "хэштег" : "запрос"));
                units_table_->setItem(i, 2, number_item(u.found));
                units_table_->setItem(i, 3, number_item(u.kept));
                units_table_->setItem(i, 4, number_item(u.dropped));
            }
            units_table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
            units_table_->setSortingEnabled(true);
            export_button_->setEnabled(!f.sources.empty() || !f.units.empty());
        });
}

void SourcesDialog::export_sources() {
    auto& p = prompts();
    const QString start = QDir(export_folder_).filePath(QString("korvana_sources_%1.csv").arg(run_id_));
    const SaveChoice choice =
        p.save_file(this, "Сохранить источники", start, EXPORT_FILTERS, export_filter_for("csv"));
    if (choice.path.isEmpty()) return;
    const QString format = export_format_from_filter(choice.filter, "csv");
    const QString path = ensure_export_extension(choice.path, format);
    export_button_->setEnabled(false);
    run_off_gui(
        this,
        [db = db_, run_id = run_id_, file = std::filesystem::path(path.toStdU16String()),
         format = format.toStdString()] {
            store::export_run_sources(db, run_id, file, format);
            return true;
        },
        [this, path](OffGuiResult<bool> result) {
            export_button_->setEnabled(true);
            if (result.ok)
                prompts().information(this, "Экспорт", "Источники сохранены:\n" + path);
            else
                prompts().warning(this, "Экспорт", "Не удалось сохранить источники:\n" + result.message);
        });
}

}  // namespace desktop
