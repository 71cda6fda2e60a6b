// The price table of the settings page: the shipped defaults marked as such,
// an edited default and an added model saved as the user's own into
// config.yaml, and a price that is no number refused with its row named.
#include "desktop/ai_prices_box.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "base/json.h"
#include "desktop/support/desktop_env.h"
#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"
#include "run/run_plan.h"

#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

int row_of(QTableWidget* t, const QString& provider, const QString& model) {
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0)->text() == provider && t->item(r, 1)->text() == model) return r;
    return -1;
}

TEST(AiPrices, DefaultsAreMarkedAndTheUsersOwnPricesAreSaved) {
    desktop_test::ensure_application();
    desktop_test::DesktopEnv env;
    desktop_test::RecordedPrompts prompts;
    desktop::AiPricesBox box;
    auto* table = box.findChild<QTableWidget*>("aiPricesTable");
    ASSERT_TRUE(table);
    const int mini = row_of(table, "openai", "gpt-4o-mini");
    ASSERT_GE(mini, 0);
    EXPECT_EQ(table->item(mini, 5)->text(), "по умолчанию");
    ASSERT_GE(row_of(table, "deepseek", "deepseek-chat"), 0);

    // An edited default becomes the user's own; a new model is added.
    table->item(mini, 2)->setText("0,2");
    EXPECT_EQ(table->item(mini, 5)->text(), "своя");
    box.findChild<QPushButton*>("addPriceButton")->click();
    const int added = table->rowCount() - 1;
    table->item(added, 0)->setText("GigaChat");
    table->item(added, 1)->setText("GigaChat-Pro");
    table->item(added, 2)->setText("1500");
    table->item(added, 3)->setText("1500");
    table->item(added, 4)->setText("RUB");
    ASSERT_TRUE(box.save()) << prompts.texts("warning").join("\n").toStdString();

    const auto config = app::read_yaml_file(app::config_path());
    const auto& saved = config["ai_prices"];
    EXPECT_EQ(saved["openai"]["gpt-4o-mini"]["input"].get<double>(), 0.2);
    EXPECT_EQ(saved["gigachat"]["GigaChat-Pro"]["currency"], "RUB");
    EXPECT_FALSE(saved.contains("deepseek")) << "an untouched default is not written";
    const auto price = run::ai_price(config, "gigachat", "GigaChat-Pro");
    ASSERT_TRUE(price);
    EXPECT_FALSE(price->is_default);
    EXPECT_EQ(price->output_per_million, 1500);
    EXPECT_TRUE(run::ai_price(config, "deepseek", "deepseek-chat")->is_default);
    EXPECT_FALSE(run::ai_price(config, "gigachat", "GigaChat"));

    // After a reload the table reads what was saved.
    box.reload();
    EXPECT_EQ(table->item(row_of(table, "gigachat", "GigaChat-Pro"), 5)->text(), "своя");

    // A price that is no number saves nothing and says which row.
    table->item(row_of(table, "gigachat", "GigaChat-Pro"), 3)->setText("дорого");
    EXPECT_FALSE(box.save());
    ASSERT_EQ(prompts.texts("warning").size(), 1);
    EXPECT_TRUE(prompts.texts("warning")[0].contains("Строка")) << prompts.texts("warning")[0].toStdString();
    EXPECT_EQ(app::read_yaml_file(app::config_path())["ai_prices"]["gigachat"]["GigaChat-Pro"]["output"]
                  .get<double>(),
              1500);
}

}  // namespace
