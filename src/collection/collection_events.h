// What the comment and description passes share: the flood-wait margin and
// the names their events and logs give a channel.
#pragma once

#include "store/models.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace collection {

// Added to every wait Telegram demands of collection.
inline constexpr double FLOOD_WAIT_MARGIN_SECONDS = 3;

// The channel's title as the events and logs name it ("@username" or the id
// when it has none).
std::string channel_title(const store::Chat& channel);
// The username as events carry it: none for a channel without one.
std::optional<std::string> channel_username(const store::Chat& channel);
// Telegram's error name of `e`, or its text.
std::string error_text(const std::exception_ptr& e);

}  // namespace collection
