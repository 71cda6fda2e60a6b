#include "fake_telegram.h"
#include "base/paths.h"

#include "base/pacer.h"
#include "mtproto/errors.h"
#include "mtproto/tl/value.h"

#include "mtproto/crypto/random.h"
#include "mtproto/crypto/srp.h"

#include <sqlite3.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace telegram::testing {

using mtproto::tl::make;
using mtproto::tl::Object;
namespace fs = std::filesystem;

namespace {

// The group of the published SRP vectors: a 2048-bit safe prime with g = 3.
const char* SRP_P =
    "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4dbfa336f6e"
    "0ac925"
    "139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f642477fe96bb2a941d5bcd1d"
    "4ac8cc4"
    "9880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b410dba74d8a84b2a14b3144e0ef1284754fd17e"
    "d950d"
    "5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d9"
    "56850c"
    "e929851f0d8115f635b105ee2e4e15d04b2454bf6f4fadf034b10403119cd8e3b92fcc5b";

// Marked noreturn, so callers can go on after a failed check without a return of their own.
[[noreturn]] void rpc(int code, const char* name) {
    throw mtproto::RpcError(code, name);
}

void write_session_file(const fs::path& file, std::optional<std::int64_t> user_id, int dc) {
    sqlite3* db = nullptr;
    sqlite3_open(base::path_text(file).c_str(), &db);
    std::string sql =
        "CREATE TABLE IF NOT EXISTS sessions(dc_id INTEGER, api_id INTEGER, test_mode INTEGER, auth_key BLOB,"
        " date INTEGER, user_id INTEGER, is_bot INTEGER); DELETE FROM sessions;"
        "INSERT INTO sessions VALUES(" +
        std::to_string(dc) + ", 1, 0, x'00', 0, " + (user_id ? std::to_string(*user_id) : "NULL") + ", 0);";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

// The server side of the two-step check, on the library's SRP functions.
struct FakeTelegram::Srp {
    mtproto::crypto::SrpAlgo algo;
    struct Pending {
        std::string verifier, b, B;
    };
    // Challenges that have been issued and not yet answered, by the id sent to the client.
    std::map<std::int64_t, Pending> pending;
    std::int64_t next_id = 1000;
    // The fixed seed gives the same server secrets in each run.
    mtproto::crypto::SeededRandom random{7};

    Srp() {
        algo.salt1 = "salt-one-";
        algo.salt2 = "salt-two";
        algo.g = 3;
        // Two hex digits make one byte. The pieces of the literal are joined by the compiler, so a
        // pair may run across two of them.
        for (std::size_t i = 0; i < std::strlen(SRP_P); i += 2) {
            algo.p += static_cast<char>(std::stoi(std::string(SRP_P + i, 2), nullptr, 16));
        }
    }
    // Keeps the verifier and the server secret b under a new id, and gives out only the id and the
    // public B. Each call opens another challenge and leaves earlier ones pending.
    std::pair<std::int64_t, std::string> challenge(const std::string& password) {
        Pending pd;
        pd.verifier = mtproto::crypto::srp_verifier(password, algo);
        pd.b = random.bytes(256);
        pd.B = mtproto::crypto::srp_server_B(pd.verifier, algo, pd.b);
        std::int64_t id = next_id++;
        pending[id] = pd;
        return {id, pd.B};
    }
    bool verify(std::int64_t id, const std::string& A, const std::string& M1) {
        auto it = pending.find(id);
        if (it == pending.end()) rpc(400, "SRP_ID_INVALID");
        // The entry is copied and erased before the check, so a challenge can be answered once,
        // even with a wrong proof. A second attempt needs a new account.getPassword; reusing the
        // id gives SRP_ID_INVALID.
        Pending pd = it->second;
        pending.erase(it);
        return mtproto::crypto::srp_server_check(pd.verifier, algo, pd.b, pd.B,
                                                 mtproto::crypto::SrpProof{A, M1});
    }
};

namespace {

Object user_object(const FakeUser& u) {
    Object o = make("user", {{"id", u.id}});
    o.set("self", true);
    // Empty names are left out rather than sent as empty strings, so the client sees the field as
    // absent.
    if (!u.first_name.empty()) o.set("first_name", u.first_name);
    if (!u.last_name.empty()) o.set("last_name", u.last_name);
    if (!u.username.empty()) o.set("username", u.username);
    return o;
}

Object authorization(const FakeUser& u) {
    return make("auth.authorization", {{"user", user_object(u)}});
}

class FakeClient final : public AuthClient {
  public:
    // Holds a reference to the fake, which must therefore outlive the client. The file name is the
    // session name plus ".session" in the given directory.
    FakeClient(FakeTelegram& tg, asio::any_io_executor ex, AuthClientOptions options)
        : tg_(tg), ex_(std::move(ex)), options_(std::move(options)) {
        ++tg_.clients_made;
        file_ = options_.working_dir / (options_.session_name + ".session");
    }

    asio::awaitable<void> connect() override {
        step("connect");
        // A new session starts as signed out. A file that exists is left as it is, and its user is
        // not read, so this client still counts as signed out until it has answered a login.
        if (!fs::exists(file_)) write_session_file(file_, std::nullopt, dc_);
        co_return;
    }

    asio::awaitable<Object> invoke(Object request) override {
        std::string name = request.name();
        step(name);
        // Errors thrown by step() or answer() reach the caller when it awaits the result.
        co_return answer(name, request);
    }

    asio::awaitable<Object> get_me() override {
        step("get_me");
        // Before sign-in the result is an empty object, not an error.
        co_return signed_in_ ? user_object(*tg_.find_id(*signed_in_)) : Object();
    }

    asio::awaitable<void> save_signed_in_user(std::int64_t user_id) override {
        step("save_session");
        // Only here does a user id reach the file. A successful login in answer() changes nothing
        // but the client's memory, so a caller that skips this step leaves a signed-out session on
        // disk.
        write_session_file(file_, user_id, dc_);
        co_return;
    }

    void set_update_handler(std::function<void(const Object&)> handler) override {
        // An empty handler counts as a removal and also clears the sink. There is one sink for the
        // whole fake, so the client that sets it last receives the updates.
        if (!handler) ++tg_.update_handlers_removed;
        tg_.update_sink = std::move(handler);
    }
    asio::awaitable<void> start_updates() override {
        step("start_updates");
        co_return;
    }
    asio::awaitable<void> stop_updates() override {
        step("stop_updates");
        co_return;
    }
    asio::awaitable<void> move_to_dc(int dc_id) override {
        step("move_to_dc");
        tg_.moves.push_back(dc_id);
        // Later requests are answered as from this DC, and the next session write stores it.
        dc_ = dc_id;
        co_return;
    }
    asio::awaitable<void> disconnect() override {
        ++tg_.clients_disconnected;
        co_return;
    }
    void close_storage() override {}

  private:
    // The call is recorded before a failure is thrown, so failed calls appear in the log too. An
    // entry in time_out fails each time, while one in fail_once is removed as it fires.
    // "FLOOD_WAIT_30" would come out with code 420, and other names with code 400.
    void step(const std::string& name) {
        tg_.calls.push_back(name);
        if (tg_.time_out.count(name)) throw mtproto::TimeoutError("");
        auto it = tg_.fail_once.find(name);
        if (it != tg_.fail_once.end()) {
            std::string error = it->second;
            tg_.fail_once.erase(it);
            if (error == "TIMEOUT") throw mtproto::TimeoutError("");
            throw mtproto::RpcError(error.rfind("FLOOD_WAIT", 0) == 0 ? 420 : 400, error);
        }
    }

    const FakeUser& phone_user(const std::string& phone) {
        const FakeUser* u = tg_.find_phone(phone);
        if (!u) rpc(400, "PHONE_NUMBER_INVALID");
        return *u;
    }

    Object sent_code(const std::string& phone) {
        std::string hash = "hash-" + std::to_string(tg_.next_hash++);
        // The hash is tied to both the phone and the session file, for example
        // "+79123456789|/tmp/x/s.session". A code requested in one session therefore cannot be
        // used in another.
        tg_.hashes[hash] = phone + "|" + file_.string();
        Object o = make("auth.sentCode", {{"type", make(tg_.sent_type)}, {"phone_code_hash", hash}});
        if (tg_.next_type) o.set("next_type", make(*tg_.next_type));
        if (tg_.code_timeout) o.set("timeout", *tg_.code_timeout);
        return o;
    }

    // Last step of both the code login and the QR login. An account with a password is not signed
    // in here: its id is remembered for account.getPassword and the caller gets
    // SESSION_PASSWORD_NEEDED.
    Object finish(const FakeUser& u) {
        if (!u.password.empty()) {
            password_user_ = u.id;
            rpc(401, "SESSION_PASSWORD_NEEDED");
        }
        signed_in_ = u.id;
        return authorization(u);
    }

    // The answer depends on whether a user has scanned. If so, it is a move when the user's home
    // DC differs from the client's, and otherwise a login. If not, each call issues another token,
    // such as "tok-1" and then "tok-2".
    Object login_token_state() {
        if (tg_.scanned_by) {
            const FakeUser& u = *tg_.find_id(*tg_.scanned_by);
            if (u.home_dc != dc_)
                return make("auth.loginTokenMigrateTo", {{"dc_id", u.home_dc}, {"token", "moved"}});
            return make("auth.loginTokenSuccess", {{"authorization", finish(u)}});
        }
        tg_.current_token = "tok-" + std::to_string(++tg_.tokens_exported);
        // The expiry is counted from the pacer's clock, so it follows virtual time in tests.
        auto expires = std::chrono::system_clock::to_time_t(base::pacer().now()) + tg_.token_lifetime;
        Object o =
            make("auth.loginToken", {{"expires", static_cast<int>(expires)}, {"token", tg_.current_token}});
        // Runs after the token is built. A scan made in this hook does not change the current
        // answer; the next export sees it.
        if (tg_.on_token_exported) tg_.on_token_exported(tg_, tg_.tokens_exported);
        return o;
    }

    Object answer(const std::string& name, const Object& rq) {
        if (name == "auth.sendCode") {
            if (rq["api_id"].as_int() != tg_.api_id || rq["api_hash"].as_string().empty())
                rpc(400, "API_ID_INVALID");
            phone_user(rq["phone_number"].as_string());
            return sent_code(rq["phone_number"].as_string());
        }
        if (name == "auth.resendCode") {
            auto it = tg_.hashes.find(rq["phone_code_hash"].as_string());
            if (it == tg_.hashes.end()) rpc(400, "PHONE_CODE_EXPIRED");
            // The old hash ends with the resend, so a sign-in that still uses it gets
            // PHONE_CODE_EXPIRED.
            tg_.hashes.erase(it);
            return sent_code(rq["phone_number"].as_string());
        }
        if (name == "auth.signIn") {
            auto it = tg_.hashes.find(rq["phone_code_hash"].as_string());
            std::string phone = rq["phone_number"].as_string();
            if (it == tg_.hashes.end() || it->second != phone + "|" + file_.string())
                rpc(400, "PHONE_CODE_EXPIRED");
            // Recorded before it is checked, so wrong codes can be inspected as well. A wrong code
            // leaves the hash valid, and the client may try again without a new request.
            tg_.codes_seen.push_back(rq["phone_code"].as_string());
            const FakeUser& u = phone_user(phone);
            // Comes before the code comparison, so an unregistered number gets this answer
            // whatever code was sent.
            if (!u.registered) return make("auth.authorizationSignUpRequired");
            if (rq["phone_code"].as_string() != u.code) rpc(400, "PHONE_CODE_INVALID");
            return finish(u);
        }
        if (name == "account.getPassword") {
            // Works only after a login of this client has stopped at SESSION_PASSWORD_NEEDED,
            // since that is what sets password_user_.
            if (!password_user_) rpc(400, "PASSWORD_MISSING");
            auto [id, B] = tg_.srp->challenge(tg_.find_id(*password_user_)->password);
            Object algo = make("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow",
                               {{"salt1", tg_.srp->algo.salt1},
                                {"salt2", tg_.srp->algo.salt2},
                                {"g", tg_.srp->algo.g},
                                {"p", tg_.srp->algo.p}});
            return make("account.password", {{"current_algo", algo}, {"srp_B", B}, {"srp_id", id}});
        }
        if (name == "auth.checkPassword") {
            const Object& in = rq["password"].as_object();
            if (!tg_.srp->verify(in["srp_id"].as_long(), in["A"].as_bytes(), in["M1"].as_bytes())) {
                rpc(400, "PASSWORD_HASH_INVALID");
            }
            signed_in_ = password_user_;
            return authorization(*tg_.find_id(*password_user_));
        }
        if (name == "auth.exportLoginToken") return login_token_state();
        if (name == "auth.importLoginToken") {
            // The token itself is not compared; it is enough that a user has scanned. The DC is
            // not compared either, so the caller's move is checked through the recorded moves.
            if (!tg_.scanned_by) rpc(400, "AUTH_TOKEN_INVALID");
            return make("auth.loginTokenSuccess", {{"authorization", finish(*tg_.find_id(*tg_.scanned_by))}});
        }
        // A method unknown to the fake raises std::logic_error instead of an RpcError, so it does
        // not look like an answer from Telegram.
        throw std::logic_error("fake Telegram has no " + name);
    }

    FakeTelegram& tg_;
    asio::any_io_executor ex_;
    AuthClientOptions options_;
    fs::path file_;
    // Clients start on DC 2, so a user with another home DC makes the QR login go through a move.
    int dc_ = 2;
    std::optional<std::int64_t> signed_in_;
    // Set when a login stops for the password, and the source of signed_in_ once the password has
    // been accepted.
    std::optional<std::int64_t> password_user_;
};

}  // namespace

FakeTelegram::FakeTelegram() : srp(std::make_shared<Srp>()) {}

AuthClientFactory FakeTelegram::factory() {
    // The lambda keeps a pointer to this object, so the fake must stay at its address while the
    // factory or its clients are in use. Assigning a new value to it, as some tests do between
    // rounds, keeps the address.
    return [this](asio::any_io_executor ex, const AuthClientOptions& options) -> std::unique_ptr<AuthClient> {
        return std::make_unique<FakeClient>(*this, std::move(ex), options);
    };
}

void FakeTelegram::scan(std::int64_t user_id) {
    // Stored before the update goes out, because the handler may react at once. Without a handler
    // the scan is not lost: the next export finds it.
    scanned_by = user_id;
    if (update_sink) update_sink(make("updateLoginToken"));
}

const FakeUser* FakeTelegram::find_phone(const std::string& phone) const {
    for (const auto& u : users) {
        // Numbers must match character for character, so callers have to send them in the stored
        // form. The pointer returned is valid until the user list changes.
        if (u.phone == phone) return &u;
    }
    return nullptr;
}

// The replies use the result without a null check, so scan() must be given the id of a listed
// user.
const FakeUser* FakeTelegram::find_id(std::int64_t id) const {
    for (const auto& u : users) {
        if (u.id == id) return &u;
    }
    return nullptr;
}

}  // namespace telegram::testing
