#include "app/event_stages.h"

#include <array>
#include <utility>

namespace app {
namespace {

struct StageRow {
    Stage stage;
    std::string_view label;
    int percent;
};

constexpr std::array<StageRow, 9> STAGES{{
    {Stage::System, "Система", 0},
    {Stage::Control, "Управление", 5},
    {Stage::Connect, "Подключение", 10},
    {Stage::Search, "Поиск", 25},
    {Stage::Collect, "Сбор", 55},
    {Stage::Channel, "Канал", DEFAULT_STAGE_PERCENT},
    {Stage::Check, "Проверка", 85},
    {Stage::Done, "Готово", DEFAULT_STAGE_PERCENT},
    {Stage::Error, "Ошибка", DEFAULT_STAGE_PERCENT},
}};

const StageRow& row(Stage stage) {
    return STAGES[static_cast<std::size_t>(stage)];
}

}  // namespace

std::string_view stage_label(Stage stage) {
    return row(stage).label;
}

std::optional<Stage> stage_from_label(std::string_view label) {
    for (const auto& r : STAGES)
        if (r.label == label) return r.stage;
    return std::nullopt;
}

int stage_progress_percent(Stage stage) {
    return row(stage).percent;
}

}  // namespace app
