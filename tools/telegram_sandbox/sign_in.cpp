// The sandbox's sign-in methods: codes and their resends, the two-step
// password (SRP, server side), QR login tokens with the move to the
// account's home DC.
#include <algorithm>
#include <random>

#include "api.h"
#include "base/pacer.h"
#include "mtproto/crypto/dh.h"
#include "mtproto/crypto/random.h"
#include "mtproto/crypto/srp.h"
#include "mtproto/errors.h"

namespace sandbox {

using mtproto::RpcError;
using mtproto::tl::make;
using mtproto::tl::Object;
using mtproto::tl::Value;
namespace crypto = mtproto::crypto;

namespace {

constexpr std::size_t LOGIN_TOKEN_BYTES = 32;
const std::vector<std::string> APP_ONLY{"app"};

// A null user stands for a number the world does not know. It gets the one-entry app list, so
// auth.resendCode has no second method to offer it and fails at once.
const std::vector<std::string>& deliveries(const User* u) {
    return u ? u->delivery : APP_ONLY;
}

// Each sent-code constructor carries its own fields, so the kinds that need more than a length are
// picked out by name first. For phone 79990000001 a flash call gives the pattern "7999*" and a
// missed call the prefix "+7999"; the rest fall through to the plain length.
Object sent_code_type(const DeliveryKind& kind, int length, const std::string& phone) {
    const std::string name = kind.name;
    if (name == "flash_call") return make(kind.sent_type, {{"pattern", phone.substr(0, 4) + "*"}});
    if (name == "missed_call")
        return make(kind.sent_type, {{"prefix", "+" + phone.substr(0, 4)}, {"length", length}});
    if (name == "fragment_sms")
        return make(kind.sent_type, {{"url", "https://fragment.com/numbers"}, {"length", length}});
    if (name == "email_code")
        return make(kind.sent_type, {{"email_pattern", "u***@example.com"}, {"length", length}});
    return make(kind.sent_type, {{"length", length}});
}

// The SRP group of Telegram's servers; the per-account salts are fixed so a
// world's verifier is the same on every start.
crypto::SrpAlgo srp_algo(const User& u) {
    crypto::SrpAlgo algo;
    // Both salts depend on the id alone, so the verifier cached by verifier() still fits the
    // algorithm that password_object() announces, although this struct is rebuilt on each call.
    algo.salt1 = "sandbox-salt1-" + std::to_string(u.id);
    algo.salt2 = "sandbox-salt2-" + std::to_string(u.id);
    algo.g = 3;
    algo.p = crypto::telegram_dh_prime();
    return algo;
}

Object algo_object(const crypto::SrpAlgo& algo) {
    return make("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow",
                {{"salt1", algo.salt1}, {"salt2", algo.salt2}, {"g", algo.g}, {"p", algo.p}});
}

// The shift clears the sign bit and the final OR sets the lowest one, so the id is positive and
// never zero: a raw value of 0 becomes 1.
std::int64_t random_id() {
    return static_cast<std::int64_t>(crypto::system_random().u64() >> 1) | 1;
}

}  // namespace

std::chrono::system_clock::time_point Api::now() {
    return base::pacer().now();
}

// The leading letter keeps the hash from being empty, a case live_code() answers with an error of
// its own.
std::string Api::new_code_hash() {
    return "h" + std::to_string(std::random_device{}()) + std::to_string(++counter_);
}

// The limit is inclusive: a code sent at second 100 with a lifetime of 60 is expired at 160, and a
// lifetime of 0 expires at once. Unknown numbers and users without a lifetime have codes that do
// not run out.
bool Api::code_expired(const User* u, std::chrono::system_clock::time_point sent) const {
    return u && u->code_lifetime && now() >= sent + std::chrono::seconds(*u->code_lifetime);
}

// Shared entry check of auth.resendCode and auth.signIn. It returns the number's code record and
// sets u, which stays null for a number without an account, so callers must test it. The iterator
// is good until that record is erased.
std::map<std::string, Api::SentCode>::iterator Api::live_code(const CallContext& ctx, const Object& q,
                                                              const User*& u) {
    const std::string phone = phone_digits(q["phone_number"].as_string());
    const std::string& hash = q["phone_code_hash"].as_string();
    if (hash.empty()) throw RpcError(400, "PHONE_CODE_HASH_EMPTY");
    u = world_.user_by_phone(phone);
    // The DC is checked before the code is looked up, so a client on the wrong DC is told where to
    // go instead of that its code has expired.
    if (u && u->home_dc != ctx.dc) throw RpcError(303, "PHONE_MIGRATE_" + std::to_string(u->home_dc));
    auto it = codes_.find(phone);
    // A hash replaced by a later send or resend fails here in the same way as a number that never
    // asked for a code.
    if (it == codes_.end() || it->second.hash != hash) throw RpcError(400, "PHONE_CODE_EXPIRED");
    if (code_expired(u, it->second.sent)) {
        codes_.erase(it);
        throw RpcError(400, "PHONE_CODE_EXPIRED");
    }
    return it;
}

// The step is an index into the delivery list and must be inside it: auth.sendCode passes 0 and
// auth.resendCode checks first. With ["app", "sms"], step 0 reports the app type with SMS as
// next_type, while step 1 reports SMS with neither next_type nor timeout.
Object Api::sent_code(const User* u, std::size_t step, const std::string& hash) const {
    const auto& list = deliveries(u);
    int length = u ? static_cast<int>(u->code.size()) : 5;
    std::string phone = u ? u->phone : "00000";
    Object o = make("auth.sentCode", {{"type", sent_code_type(*delivery_kind(list[step]), length, phone)},
                                      {"phone_code_hash", hash}});
    if (step + 1 < list.size()) {
        // Needs a non-null next_type, which read_delivery() ensures by refusing such kinds
        // anywhere but in first place.
        o.set("next_type", make(delivery_kind(list[step + 1])->next_type));
        if (u && u->code_timeout) o.set("timeout", *u->code_timeout);
    }
    return o;
}

// Last step of a QR login, reached from both the export and the import handler after the token has
// been spent. With a password set, the key is only marked as waiting for that user, and
// auth.checkPassword completes the sign-in without the token.
Object Api::login_token_success(CallContext& ctx, const User& u) const {
    if (u.password) {
        ctx.key.password_user = u.id;
        throw RpcError(401, "SESSION_PASSWORD_NEEDED");
    }
    ctx.key.user_id = u.id;
    return make("auth.loginTokenSuccess",
                {{"authorization", make("auth.authorization", {{"user", user_object(u, ctx, false)}})}});
}

// The key derivation is slow by design, so its result is kept per user id. The user must have a
// password, since the optional is dereferenced without a test.
const std::string& Api::verifier(const User& u) {
    auto it = verifiers_.find(u.id);
    if (it == verifiers_.end())
        it = verifiers_.emplace(u.id, crypto::srp_verifier(*u.password, srp_algo(u))).first;
    return it->second;
}

Object Api::password_object(const User* u) {
    auto& random = crypto::system_random();
    crypto::SrpAlgo fresh = u ? srp_algo(*u) : crypto::SrpAlgo{"", "", 3, crypto::telegram_dh_prime()};
    // Only the algorithm offered for a new password gets a random salt1; current_algo below keeps
    // the fixed one, or the stored verifier would no longer match.
    fresh.salt1 = random.bytes(8);
    Object o = make("account.password",
                    {{"new_algo", algo_object(fresh)},
                     {"new_secure_algo",
                      make("securePasswordKdfAlgoPBKDF2HMACSHA512iter100000", {{"salt", random.bytes(8)}})},
                     {"secure_random", random.bytes(32)}});
    // Without a password there is nothing to prove, so no challenge is stored and the
    // has_password, srp_B and srp_id fields stay unset.
    if (!u || !u->password) return o;
    SrpChallenge c;
    c.user_id = u->id;
    c.b = random.bytes(256);
    c.B = crypto::srp_server_B(verifier(*u), srp_algo(*u), c.b);
    std::int64_t id = random_id();
    o.set("has_password", true);
    o.set("current_algo", algo_object(srp_algo(*u)));
    o.set("srp_B", c.B);
    o.set("srp_id", id);
    // The move comes last because srp_B is read from c above. The secret b stays here, and
    // auth.checkPassword finds it again by the srp_id.
    srp_[id] = std::move(c);
    return o;
}

// Plays the device that scans the QR code. It only marks the token; the waiting key is signed in
// when it next calls auth.exportLoginToken. Success and each RpcError are both recorded, the
// latter under its name before it is rethrown.
TokenOwner Api::accept_login_token(const std::string& token, std::int64_t user_id) {
    CallRecord rec;
    rec.method = "auth.acceptLoginToken";
    rec.user_id = user_id;
    try {
        const User* u = world_.user(user_id);
        if (!u || u->bot) throw RpcError(400, "USER_ID_INVALID");
        auto it = tokens_.find(token);
        if (it == tokens_.end() || it->second.migrate) throw RpcError(400, "AUTH_TOKEN_INVALID");
        rec.dc = it->second.owner.dc;
        // Tested before expiry, because an accepted token outlives its expiry until its owner
        // collects it.
        if (it->second.accepted_by) throw RpcError(400, "AUTH_TOKEN_ALREADY_ACCEPTED");
        if (now() >= it->second.expires) {
            tokens_.erase(it);
            throw RpcError(400, "AUTH_TOKEN_EXPIRED");
        }
        it->second.accepted_by = user_id;
        rec.outcome = "ok";
        faults_.record(rec);
        return it->second.owner;
    } catch (const RpcError& e) {
        rec.outcome = e.name();
        faults_.record(rec);
        throw;
    }
}

void Api::install_sign_in() {
    add_handler("auth.sendCode", [this](CallContext& ctx, const Object& q) -> Value {
        if (q["api_id"].as_int() <= 0 || q["api_hash"].as_string().empty())
            throw RpcError(400, "API_ID_INVALID");
        std::string phone = phone_digits(q["phone_number"].as_string());
        if (phone.size() < 5) throw RpcError(400, "PHONE_NUMBER_INVALID");
        const User* u = world_.user_by_phone(phone);
        if (u && u->home_dc != ctx.dc) throw RpcError(303, "PHONE_MIGRATE_" + std::to_string(u->home_dc));
        // Reuses the number's single slot, so a second request makes the earlier hash useless and
        // starts again at the first delivery.
        SentCode& sent = codes_[phone];
        sent = SentCode{new_code_hash(), 0, now()};
        return sent_code(u, 0, sent.hash);
    });

    add_handler("auth.resendCode", [this](CallContext& ctx, const Object& q) -> Value {
        const User* u = nullptr;
        auto it = live_code(ctx, q, u);
        // Every method of the number has been used.
        if (it->second.step + 1 >= deliveries(u).size()) throw RpcError(406, "SEND_CODE_UNAVAILABLE");
        // The right side is built before the assignment, so it still reads the old step. The new
        // hash retires the previous one and the lifetime starts over.
        it->second = SentCode{new_code_hash(), it->second.step + 1, now()};
        return sent_code(u, it->second.step, it->second.hash);
    });

    add_handler("auth.signIn", [this](CallContext& ctx, const Object& q) -> Value {
        const User* u = nullptr;
        auto it = live_code(ctx, q, u);
        if (!q.has("phone_code") || q["phone_code"].as_string().empty())
            throw RpcError(400, "PHONE_CODE_EMPTY");
        // For an unknown number any non-empty code leads here, and the code record is kept.
        if (!u) return make("auth.authorizationSignUpRequired");
        if (q["phone_code"].as_string() != u->code) throw RpcError(400, "PHONE_CODE_INVALID");
        // The code stays good until the password is checked: a client may
        // sign in again with it once the user has typed the password.
        if (u->password) {
            ctx.key.password_user = u->id;
            throw RpcError(401, "SESSION_PASSWORD_NEEDED");
        }
        codes_.erase(it);
        ctx.key.user_id = u->id;
        return make("auth.authorization", {{"user", user_object(*u, ctx, false)}});
    });

    add_handler("account.getPassword", [this](CallContext& ctx, const Object&) -> Value {
        // A signed-in key asks about its own account, a key halfway through sign-in about the one
        // it waits for. With neither, the reply is that of an account without a password.
        std::optional<std::int64_t> id = ctx.key.user_id ? ctx.key.user_id : ctx.key.password_user;
        return password_object(id ? world_.user(*id) : nullptr);
    });

    add_handler("auth.checkPassword", [this](CallContext& ctx, const Object& q) -> Value {
        const Object& in = q["password"].as_object();
        if (in.name() != "inputCheckPasswordSRP") throw RpcError(400, "PASSWORD_HASH_INVALID");
        auto it = srp_.find(in["srp_id"].as_long());
        if (it == srp_.end()) throw RpcError(400, "SRP_ID_INVALID");
        // The challenge is removed before the proof is looked at, so it serves one attempt; after
        // a wrong password the client must call account.getPassword again.
        SrpChallenge c = std::move(it->second);
        srp_.erase(it);
        if (!ctx.key.password_user || *ctx.key.password_user != c.user_id)
            throw RpcError(400, "SRP_ID_INVALID");
        const User& u = *world_.user(c.user_id);
        crypto::SrpProof proof{in["A"].as_bytes(), in["M1"].as_bytes()};
        if (!crypto::srp_server_check(verifier(u), srp_algo(u), c.b, c.B, proof)) {
            throw RpcError(400, "PASSWORD_HASH_INVALID");
        }
        ctx.key.password_user.reset();
        ctx.key.user_id = u.id;
        // Ends the code that auth.signIn left valid for the password step. After a QR login there
        // may be none, and erasing by key then does nothing.
        codes_.erase(u.phone);
        return make("auth.authorization", {{"user", user_object(u, ctx, false)}});
    });

    add_handler("auth.exportLoginToken", [this](CallContext& ctx, const Object& q) -> Value {
        if (q["api_id"].as_int() <= 0 || q["api_hash"].as_string().empty())
            throw RpcError(400, "API_ID_INVALID");
        auto t = now();
        auto mine = [&](const LoginToken& tok) {
            return !tok.migrate && tok.owner.dc == ctx.dc && tok.owner.auth_key_id == ctx.key.auth_key_id;
        };
        std::optional<std::int64_t> accepted;
        // Looks for an acceptance before the erase below, which would drop the accepted token and
        // with it the user id.
        for (const auto& [bytes, tok] : tokens_) {
            if (mine(tok) && tok.accepted_by) accepted = tok.accepted_by;
        }
        // A scan spends the key's tokens; unscanned ones die at their expiry.
        std::erase_if(tokens_, [&](const auto& entry) {
            const LoginToken& tok = entry.second;
            return (accepted && mine(tok)) || (!tok.accepted_by && t >= tok.expires);
        });
        if (accepted) {
            const User& u = *world_.user(*accepted);
            if (u.home_dc == ctx.dc) return login_token_success(ctx, u);
            // The account lives on another DC, where the client will have a different key. This
            // token therefore has an empty key id and carries the accepted user with it.
            std::string token = crypto::system_random().bytes(LOGIN_TOKEN_BYTES);
            tokens_[token] =
                LoginToken{{u.home_dc, ""}, t + std::chrono::seconds(world_.login_token_seconds), u.id, true};
            return make("auth.loginTokenMigrateTo", {{"dc_id", u.home_dc}, {"token", token}});
        }
        std::string token = crypto::system_random().bytes(LOGIN_TOKEN_BYTES);
        auto expires = t + std::chrono::seconds(world_.login_token_seconds);
        tokens_[token] = LoginToken{{ctx.dc, ctx.key.auth_key_id}, expires, std::nullopt, false};
        return make("auth.loginToken",
                    {{"expires", static_cast<std::int32_t>(std::chrono::system_clock::to_time_t(expires))},
                     {"token", token}});
    });

    add_handler("auth.importLoginToken", [this](CallContext& ctx, const Object& q) -> Value {
        auto it = tokens_.find(q["token"].as_bytes());
        // Only tokens made for a move are taken, and only on their target DC; a call on the wrong
        // DC leaves the token unspent.
        if (it == tokens_.end() || !it->second.migrate || it->second.owner.dc != ctx.dc) {
            throw RpcError(400, "AUTH_TOKEN_INVALID");
        }
        LoginToken tok = it->second;
        // Copied and erased before the expiry test, so even a late import uses the token up.
        tokens_.erase(it);
        if (now() >= tok.expires) throw RpcError(400, "AUTH_TOKEN_EXPIRED");
        return login_token_success(ctx, *world_.user(*tok.accepted_by));
    });
}

}  // namespace sandbox
