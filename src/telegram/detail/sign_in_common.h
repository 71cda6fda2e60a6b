// Pieces shared by code and QR sign-in. Private to the telegram library.
#pragma once

#include "mtproto/tl/value.h"
#include "telegram/auth_client.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace telegram::detail {

struct UserInfo {
    std::int64_t id = 0;
    std::string name;  // first and last name, empty parts left out
    std::string username;
};

// False for a null object, `userEmpty` or a user without an id.
bool is_user(const mtproto::tl::Object& user);
UserInfo user_info(const mtproto::tl::Object& user);

// The user of an `auth.authorization`, or a null object.
mtproto::tl::Object authorization_user(const mtproto::tl::Object& authorization);

// The two-step check: account.getPassword, the SRP proof of `password`, then
// auth.checkPassword; answers its auth.Authorization. Each call within its
// own limit. `between`, when given, is called after the parameters arrived and
// before the check is sent (a progress report); it must outlive the call.
asio::awaitable<mtproto::tl::Object> check_two_step_password(AuthClient& client, std::string password,
                                                             std::chrono::seconds get_limit,
                                                             std::chrono::seconds check_limit,
                                                             const std::function<void()>* between = nullptr);

// True when the failure is Telegram asking for the two-step password.
bool is_password_needed(const std::exception_ptr& error);

// The API ID as an integer; std::invalid_argument when it is not a number.
int api_id_number(const std::string& api_id);

}  // namespace telegram::detail
