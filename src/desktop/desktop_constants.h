// Constants shared by the pages of the desktop window.
#pragma once

#include <array>
#include <utility>

namespace desktop {

using Option = std::pair<const char*, const char*>;  // stored value, shown label

inline constexpr std::array<Option, 7> QUALITY_OPTIONS{{
    {"best", "Все категории"},
    {"hot", "Горячий"},
    {"warm", "Теплый"},
    {"cool", "Прохладный"},
    {"not_lead", "Не лид"},
    {"unverified", "Еще проверяем"},
    {"all", "Все"},
}};
inline constexpr std::array<Option, 3> SOURCE_OPTIONS{{
    {"all", "Все источники"},
    {"comments", "Комментарии"},
    {"admins", "Описания каналов"},
}};
inline constexpr std::array<Option, 4> DATE_OPTIONS{{
    {"all", "Все время"},
    {"today", "Сегодня"},
    {"7d", "Неделя"},
    {"30d", "Месяц"},
}};

// Leads qualified per run; written to the configuration before every start.
inline constexpr int DEFAULT_AI_BATCH_LIMIT = 2000;
// The first round's source limit handed to the run driver.
inline constexpr int DEFAULT_CHANNELS_PER_RUN = 300;
// Comments read under each post; written to the configuration before every start.
inline constexpr int DEFAULT_COMMENTS_PER_POST = 100;

}  // namespace desktop
