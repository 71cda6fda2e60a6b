// An in-memory Telegram behind the AuthClient seam: accounts with login codes
// and two-step passwords (checked by the server side of SRP), QR tokens that
// a test "scans", injected failures, and session files written the way the
// client writes them, so the offline probe sees the result.
#pragma once

#include "telegram/auth_client.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace telegram::testing {

struct FakeUser {
    std::int64_t id = 0;
    std::string phone;
    std::string first_name;
    std::string last_name;
    std::string username;
    std::string code = "12345";
    std::string password;  // empty: no two-step verification
    int home_dc = 2;
    bool registered = true;
};

class FakeTelegram {
  public:
    FakeTelegram();

    std::vector<FakeUser> users;
    int api_id = 12345;

    // Sent code answers.
    std::string sent_type = "auth.sentCodeTypeApp";
    std::optional<std::string> next_type = "auth.codeTypeSms";
    std::optional<int> code_timeout = 60;

    // QR: seconds a token lives; the user that scanned the current token.
    int token_lifetime = 30;
    std::optional<std::int64_t> scanned_by;
    // Called after each exported token, on the client's loop (tests scan here).
    std::function<void(FakeTelegram&, int exported)> on_token_exported;

    // Failures: method name -> error name ("TIMEOUT": its time limit runs
    // out), used once each.
    std::multimap<std::string, std::string> fail_once;
    // Methods that answer with a time limit running out.
    std::set<std::string> time_out;

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::string> codes_seen;
    std::vector<int> moves;
    int clients_made = 0;
    int clients_disconnected = 0;
    int update_handlers_removed = 0;

    AuthClientFactory factory();

    // Marks the current token as scanned by `user_id` and raises
    // updateLoginToken on the connected client.
    void scan(std::int64_t user_id);

    // Internal state, used by the fake client.
    struct Srp;
    std::shared_ptr<Srp> srp;
    std::map<std::string, std::string> hashes;  // phone_code_hash -> phone
    int next_hash = 1;
    std::string current_token;
    int tokens_exported = 0;
    std::function<void(const mtproto::tl::Object&)> update_sink;
    const FakeUser* find_phone(const std::string& phone) const;
    const FakeUser* find_id(std::int64_t id) const;
};

}  // namespace telegram::testing
