// "Цены ИИ" on the settings page: the per-provider price table a run's plan
// reckons its AI cost with, per million tokens of input and of output, in
// the provider's currency. The shipped defaults are marked as such; a model
// without a row has no price. "Сохранить цены" writes the rows that differ
// from the defaults into config.yaml (ai_prices).
//
// GUI thread only; tests find its widgets by object name ("aiPricesTable",
// "addPriceButton", "removePriceButton", "savePricesButton").
#pragma once

#include <QGroupBox>

class QTableWidget;

namespace desktop {

class AiPricesBox : public QGroupBox {
  public:
    explicit AiPricesBox(QWidget* parent = nullptr);
    // Reads the table again from config.yaml.
    void reload();
    // Writes it; false (after saying why) when a price is no number.
    bool save();

  private:
    QTableWidget* table_;
};

}  // namespace desktop
