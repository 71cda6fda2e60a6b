#include "desktop/sources_dialog.h"

#include "desktop/off_gui.h"
#include "desktop/prompts.h"
#include "desktop/qt_text.h"
#include "store/source_outcomes.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <vector>

namespace desktop {
namespace {

struct SourceFigures {
    std::vector<store::SourceRow> sources;
    std::vector<store::SearchUnitRecord> units;
};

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
                             QString export_folder)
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
      export_button_(new QPushButton("Экспорт", this)) {
    setWindowTitle("Источники");
    setObjectName("sourcesDialog");
    resize(960, 600);
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    state_label_->setObjectName("sourcesState");
    state_label_->setWordWrap(true);
    layout->addWidget(state_label_);
    sources_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(sources_table_);
    split->addWidget(units_table_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split, 1);
    auto* buttons = new QDialogButtonBox(this);
    export_button_->setObjectName("sourcesExportButton");
    export_button_->setEnabled(false);
    buttons->addButton(export_button_, QDialogButtonBox::ActionRole);
    buttons->addButton("Закрыть", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(export_button_, &QPushButton::clicked, this, [this] { export_csv(); });
    layout->addWidget(buttons);

    run_off_gui(
        this,
        [db = db_, run_id] {
            SourceFigures f;
            f.sources = store::list_run_sources(db, run_id);
            f.units = store::list_search_units(db, run_id);
            return f;
        },
        [this](OffGuiResult<SourceFigures> result) {
            if (!result.ok) {
                state_label_->setText("Не удалось прочитать источники запуска:\n" + result.message);
                return;
            }
            const auto& f = result.value;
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
                sources_table_->setItem(i, 1, text_item(s.reason));
                sources_table_->setItem(i, 2, number_item(s.posts));
                sources_table_->setItem(i, 3, number_item(s.comments));
                sources_table_->setItem(i, 4, number_item(s.people));
                sources_table_->setItem(i, 5, number_item(s.leads));
                sources_table_->setItem(i, 6, number_item(s.qualified));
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

void SourcesDialog::export_csv() {
    auto& p = prompts();
    const QString start = QDir(export_folder_).filePath(QString("korvana_sources_%1.csv").arg(run_id_));
    const SaveChoice choice = p.save_file(this, "Сохранить источники", start, "CSV (*.csv)", "CSV (*.csv)");
    if (choice.path.isEmpty()) return;
    QString path = choice.path;
    if (!path.endsWith(".csv", Qt::CaseInsensitive)) path += ".csv";
    export_button_->setEnabled(false);
    run_off_gui(
        this,
        [db = db_, run_id = run_id_, file = std::filesystem::path(path.toStdU16String())] {
            store::export_run_sources_csv(db, run_id, file);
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
