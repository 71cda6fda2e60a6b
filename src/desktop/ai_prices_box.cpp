#include "desktop/ai_prices_box.h"

#include "desktop/prompts.h"
#include "desktop/qt_text.h"
#include "desktop/runtime_options.h"
#include "run/run_plan.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace desktop {
namespace {

enum Column { Provider, Model, Input, Output, Currency, Origin, ColumnCount };

constexpr const char* DEFAULT_ORIGIN = "по умолчанию";
constexpr const char* OWN_ORIGIN = "своя";

QTableWidgetItem* origin_item(bool is_default) {
    auto* item = new QTableWidgetItem(is_default ? DEFAULT_ORIGIN : OWN_ORIGIN);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

}  // namespace

AiPricesBox::AiPricesBox(QWidget* parent)
    : QGroupBox("Цены ИИ", parent), table_(new QTableWidget(0, ColumnCount, this)) {
    setObjectName("aiPricesBox");
    auto* layout = new QVBoxLayout(this);
    auto* help = new QLabel(
        "За 1 млн токенов, в валюте сервиса. Модель без цены в плане запуска — «цена не задана».", this);
    help->setProperty("role", "mutedText");
    help->setWordWrap(true);
    layout->addWidget(help);
    table_->setObjectName("aiPricesTable");
    table_->setHorizontalHeaderLabels({"Сервис", "Модель", "Вход", "Выход", "Валюта", "Цена"});
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(Model, QHeaderView::Stretch);
    table_->setMinimumHeight(120);
    layout->addWidget(table_);
    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton("Добавить цену", this);
    auto* remove = new QPushButton("Удалить", this);
    auto* save_button = new QPushButton("Сохранить цены", this);
    add->setObjectName("addPriceButton");
    remove->setObjectName("removePriceButton");
    save_button->setObjectName("savePricesButton");
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this] {
        const int row = table_->rowCount();
        table_->insertRow(row);
        for (int c = Provider; c < Origin; ++c) table_->setItem(row, c, new QTableWidgetItem);
        table_->item(row, Currency)->setText("USD");
        table_->setItem(row, Origin, origin_item(false));
        table_->setCurrentCell(row, Provider);
        table_->editItem(table_->item(row, Provider));
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        if (table_->currentRow() >= 0) table_->removeRow(table_->currentRow());
    });
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    // An edited default is the user's own from then on.
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() == Origin) return;
        if (auto* origin = table_->item(item->row(), Origin); origin && origin->text() == DEFAULT_ORIGIN)
            origin->setText(OWN_ORIGIN);
    });
    reload();
}

void AiPricesBox::reload() {
    const QSignalBlocker quiet(table_);
    table_->setRowCount(0);
    const auto rows = stored_price_rows();
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const auto& r = rows[static_cast<std::size_t>(i)];
        table_->setItem(i, Provider, new QTableWidgetItem(q(r.provider)));
        table_->setItem(i, Model, new QTableWidgetItem(q(r.model)));
        table_->setItem(i, Input, new QTableWidgetItem(QString::number(r.input_per_million)));
        table_->setItem(i, Output, new QTableWidgetItem(QString::number(r.output_per_million)));
        table_->setItem(i, Currency, new QTableWidgetItem(q(r.currency)));
        table_->setItem(i, Origin, origin_item(r.is_default));
    }
}

bool AiPricesBox::save() {
    std::vector<run::PriceRow> rows;
    for (int i = 0; i < table_->rowCount(); ++i) {
        const auto text = [&](int c) {
            return table_->item(i, c) ? table_->item(i, c)->text().trimmed() : QString();
        };
        if (text(Provider).isEmpty() && text(Model).isEmpty()) continue;
        run::PriceRow r;
        r.provider = text(Provider).toLower().toStdString();
        r.model = text(Model).toStdString();
        bool in_ok = false, out_ok = false;
        r.input_per_million = text(Input).replace(',', '.').toDouble(&in_ok);
        r.output_per_million = text(Output).replace(',', '.').toDouble(&out_ok);
        r.currency = text(Currency).isEmpty() ? "USD" : text(Currency).toStdString();
        if (r.provider.empty() || r.model.empty() || !in_ok || !out_ok || r.input_per_million < 0 ||
            r.output_per_million < 0) {
            prompts().warning(
                this, "Цены ИИ",
                QString("Строка %1: нужны сервис, модель и цены числами не меньше нуля.").arg(i + 1));
            return false;
        }
        rows.push_back(std::move(r));
    }
    try {
        save_price_rows(rows);
    } catch (const std::exception& e) {
        prompts().warning(this, "Цены ИИ", "Не удалось сохранить цены:\n" + q(e.what()));
        return false;
    }
    reload();
    return true;
}

}  // namespace desktop
