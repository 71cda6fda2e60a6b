#include "telegram/detail/sign_in_common.h"

#include "base/text.h"
#include "mtproto/async.h"
#include "telegram/auth_errors.h"
#include "telegram/password_proof.h"

#include <limits>
#include <stdexcept>

namespace telegram::detail {

using mtproto::tl::Object;

bool is_user(const Object& user) {
    return !user.is_null() && user.name() == "user" && user.has("id") && user["id"].as_long() != 0;
}

UserInfo user_info(const Object& user) {
    UserInfo info;
    if (!is_user(user)) return info;
    info.id = user["id"].as_long();
    std::string first = user.has("first_name") ? base::trim(user["first_name"].as_string()) : "";
    std::string last = user.has("last_name") ? base::trim(user["last_name"].as_string()) : "";
    info.name = first;
    // The space is added only between two non-empty parts: an empty first name with "Li" gives
    // "Li", not " Li".
    if (!last.empty()) info.name += (info.name.empty() ? "" : " ") + last;
    info.username = user.has("username") ? user["username"].as_string() : "";
    return info;
}

Object authorization_user(const Object& authorization) {
    if (authorization.is_null() || authorization.name() != "auth.authorization" ||
        !authorization.has("user")) {
        return Object();
    }
    return authorization["user"].as_object();
}

namespace {
// NB: GCC 12 miscompiles string literals and braced lists inside coroutine
// bodies ("array used as initializer"); requests are built in plain functions.
Object get_password_request() {
    return mtproto::tl::make("account.getPassword");
}
Object check_password_request(Object proof) {
    return mtproto::tl::make("auth.checkPassword", {{"password", std::move(proof)}});
}
}  // namespace

asio::awaitable<Object> check_two_step_password(AuthClient& client, std::string password,
                                                std::chrono::seconds get_limit,
                                                std::chrono::seconds check_limit,
                                                const std::function<void()>* between) {
    Object params = co_await base::within(get_limit, client.invoke(get_password_request()));
    if (between && *between) (*between)();
    Object proof = password_check_srp(params, password);
    co_return co_await base::within(check_limit, client.invoke(check_password_request(std::move(proof))));
}

int api_id_number(const std::string& api_id) {
    std::string t = base::trim(api_id);
    bool digits = !t.empty();
    for (char c : t) {
        if (c < '0' || c > '9') digits = false;
    }
    // At most ten digits keeps `stoll` within range before the int limit is tested: 2147483647
    // passes and 2147483648 is refused. Signs are refused as non-digits, and eleven characters
    // fail even with leading zeros.
    if (digits && t.size() <= 10) {
        long long v = std::stoll(t);
        if (v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
    }
    throw std::invalid_argument("API ID должен быть целым числом");
}

// Rethrowing is how the stored exception's type is recovered. `error` must not be null; anything
// not derived from std::exception counts as false.
bool is_password_needed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return _is_session_password_needed(e);
    } catch (...) {
        return false;
    }
}

}  // namespace telegram::detail
