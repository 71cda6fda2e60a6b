#include "api.h"
#include "control.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/pacer.h"
#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"
#include "sandbox_direct.h"

using namespace sandbox;
using mtproto::RpcError;
using mtproto::tl::make;
using mtproto::tl::Object;
using Vec = mtproto::tl::Value::Vector;

namespace {

// The board is declared before the api because members are built in declaration order and the api
// takes the board at construction. Faults added to it later still take effect, which the fault
// test relies on.
struct Fixture {
    FaultBoard faults;
    Api api{sandbox_test::test_world(), faults, {{1, "127.0.0.1", 4001}, {2, "127.0.0.1", 4002}}};
};

// Nests the query inside initConnection inside invokeWithLayer, so one call can both introduce the
// connection and carry real work. The layer given here, 223, is the one that ends up in the key's
// state.
Object wrap_init(Object query) {
    Object init = make("initConnection", {{"api_id", 12345},
                                          {"device_model", "Test"},
                                          {"system_version", "Linux"},
                                          {"app_version", "0.1"},
                                          {"system_lang_code", "ru"},
                                          {"lang_pack", ""},
                                          {"lang_code", "ru"},
                                          {"query", std::move(query)}});
    return make("invokeWithLayer", {{"layer", 223}, {"query", std::move(init)}});
}

// The phone goes in exactly as given; the tests pass it both with and without the leading plus.
Object send_code(const char* phone) {
    return make("auth.sendCode", {{"phone_number", phone},
                                  {"api_id", 12345},
                                  {"api_hash", "0123456789abcdef"},
                                  {"settings", make("codeSettings")}});
}

// The hash has to come from the send_code answer for the same phone, otherwise the sign-in is
// refused before the code counts.
Object sign_in(const char* phone, const std::string& hash, const char* code) {
    return make("auth.signIn", {{"phone_number", phone}, {"phone_code_hash", hash}, {"phone_code", code}});
}

// Keys made with the default id all share "key", even when they are separate objects on different
// DCs. Pass another id when the Api has to tell two keys apart.
KeyState key_state(int dc, std::optional<std::int64_t> user_id, bool inited, int layer,
                   std::string auth_key_id = "key") {
    KeyState k;
    k.dc = dc;
    k.user_id = user_id;
    k.connection_inited = inited;
    k.layer = layer;
    k.auth_key_id = std::move(auth_key_id);
    return k;
}

// Calls through the wire encoding, as a connection would.
mtproto::tl::Value call(Api& api, KeyState& key, const Object& q) {
    // The context works on the caller's key, so a sign-in during the call shows in key.user_id
    // once it returns.
    CallContext ctx{key.dc, key};
    auto r = api.call(ctx, mtproto::tl::decode(mtproto::tl::encode(q)));
    // An empty answer becomes a runtime_error, which error_of() does not catch, so an unexpected
    // silence fails the test instead of passing as an error name.
    if (!r) throw std::runtime_error("no answer");
    // The query is handed to both the encoder and the decoder because in TL the type of a result
    // follows from the method that was called.
    return mtproto::tl::decode_result(encode_result(*r, q), q);
}

// Success gives "ok" and the answer is thrown away. Exceptions other than RpcError pass through to
// the test.
std::string error_of(Api& api, KeyState& key, const Object& q) {
    try {
        call(api, key, q);
    } catch (const RpcError& e) {
        return e.name();
    }
    return "ok";
}

}  // namespace

TEST(SandboxApi, FirstCallMustInitTheConnectionAndReadsNeedASignedInKey) {
    Fixture f;
    // A key that has never called: not inited, layer 0 and no user.
    KeyState key = key_state(2, std::nullopt, false, 0);
    EXPECT_EQ(error_of(f.api, key, make("help.getNearestDc")), "CONNECTION_NOT_INITED");
    // The wrapped getConfig both inits the connection and is answered. After it, plain calls get
    // past the init check and fail on the missing user instead.
    auto cfg = call(f.api, key, wrap_init(make("help.getConfig"))).as_object();
    EXPECT_EQ(cfg.name(), "config");
    EXPECT_EQ(cfg["this_dc"].as_int(), 2);
    EXPECT_EQ(cfg["dc_options"].as_vector().size(), 2u);
    EXPECT_EQ(key.layer, 223);
    EXPECT_EQ(error_of(f.api, key, make("updates.getState")), "AUTH_KEY_UNREGISTERED");
    EXPECT_EQ(error_of(f.api, key, make("contacts.search", {{"q", "психолог"}, {"limit", 5}})),
              "AUTH_KEY_UNREGISTERED");
}

TEST(SandboxApi, CodeSignInMovesToTheHomeDcAndBindsTheKey) {
    Fixture f;
    KeyState dc1 = key_state(1, std::nullopt, true, 223);
    KeyState dc2 = key_state(2, std::nullopt, true, 223);
    const char* phone = "+79990000001";  // home DC 2, code 24680
    // The number at the end of the error is the DC to go to, here 2, so the test carries on with
    // the DC 2 key.
    EXPECT_EQ(error_of(f.api, dc1, send_code(phone)), "PHONE_MIGRATE_2");

    auto sent = call(f.api, dc2, send_code(phone)).as_object();
    ASSERT_EQ(sent.name(), "auth.sentCode");
    EXPECT_EQ(sent["type"].as_object()["length"].as_int(), 5);
    std::string hash = sent["phone_code_hash"].as_string();

    struct Case {
        const char* name;
        std::string hash;
        const char* code;
        const char* expected;
    };
    const Case cases[] = {
        {"wrong code", hash, "00000", "PHONE_CODE_INVALID"},
        {"stale hash", "other", "24680", "PHONE_CODE_EXPIRED"},
        {"empty hash", "", "24680", "PHONE_CODE_HASH_EMPTY"},
        {"empty code", hash, "", "PHONE_CODE_EMPTY"},
    };
    // None of these failures spends the code: the same hash and code still sign in after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(f.api, dc2, sign_in(phone, c.hash, c.code)), c.expected);
        // A refused attempt must not bind the key to a user.
        EXPECT_FALSE(dc2.user_id);
    }
    auto auth = call(f.api, dc2, sign_in(phone, hash, "24680")).as_object();
    ASSERT_EQ(auth.name(), "auth.authorization");
    const Object& user = auth["user"].as_object();
    EXPECT_EQ(user["id"].as_long(), 5001);
    EXPECT_TRUE(user["self"].as_bool());
    EXPECT_EQ(dc2.user_id, 5001);
    EXPECT_EQ(error_of(f.api, dc2, sign_in(phone, hash, "24680")), "PHONE_CODE_EXPIRED")
        << "a code is used once";

    // The signed-in account reaches another DC through an exported authorization.
    auto exported = call(f.api, dc2, make("auth.exportAuthorization", {{"dc_id", 1}})).as_object();
    // Built once and sent three times, so the different outcomes below come from the key used and
    // from earlier use, not from the request.
    Object import = make("auth.importAuthorization",
                         {{"id", exported["id"].as_long()}, {"bytes", exported["bytes"].as_bytes()}});
    // A DC 2 key, while the authorization was exported for DC 1. Its refusal does not use the
    // authorization up, since the DC 1 key still imports it next.
    KeyState other = key_state(2, std::nullopt, true, 223);
    EXPECT_EQ(error_of(f.api, other, import), "AUTH_BYTES_INVALID") << "bound to the DC it was exported for";
    EXPECT_EQ(error_of(f.api, dc1, import), "ok");
    // This key never gave a code itself; the import alone bound it to the exporting user.
    EXPECT_EQ(dc1.user_id, 5001);
    EXPECT_EQ(error_of(f.api, dc1, import), "AUTH_BYTES_INVALID") << "used once";
}

TEST(SandboxApi, TwoStepAccountStopsAtThePasswordAndLeavesTheKeyUnbound) {
    Fixture f;
    KeyState key = key_state(2, std::nullopt, true, 223);
    auto sent = call(f.api, key, send_code("79990000003")).as_object();
    EXPECT_EQ(error_of(f.api, key, sign_in("79990000003", sent["phone_code_hash"].as_string(), "11111")),
              "SESSION_PASSWORD_NEEDED");
    // The code was accepted, but the key stays without a user until the password is proved.
    EXPECT_FALSE(key.user_id);
}

TEST(SandboxApi, PasswordProofsAndLoginTokensAreUsedOnce) {
    Fixture f;
    // Vera owes her password: a challenge answered with a wrong proof is
    // spent, so replaying its id fails differently.
    KeyState key = key_state(2, std::nullopt, true, 223);
    auto sent = call(f.api, key, send_code("79990000003")).as_object();
    EXPECT_EQ(error_of(f.api, key, sign_in("79990000003", sent["phone_code_hash"].as_string(), "11111")),
              "SESSION_PASSWORD_NEEDED");
    // This works on a key with no user because the sign-in above left it waiting for a password. A
    // key without such a sign-in is refused further down.
    auto params = call(f.api, key, make("account.getPassword")).as_object();
    ASSERT_TRUE(params["has_password"].as_bool());
    // The srp_id is genuine and only the proof is made up, so the first refusal is about the hash
    // and the second about the id.
    Object bogus = make("inputCheckPasswordSRP", {{"srp_id", params["srp_id"].as_long()},
                                                  {"A", std::string(256, '\x07')},
                                                  {"M1", std::string(32, '\x01')}});
    Object check = make("auth.checkPassword", {{"password", bogus}});
    EXPECT_EQ(error_of(f.api, key, check), "PASSWORD_HASH_INVALID");
    EXPECT_EQ(error_of(f.api, key, check), "SRP_ID_INVALID");
    EXPECT_FALSE(key.user_id);
    // A distinct id keeps this key apart from the one that owes a password, and lets the accepted
    // token be traced back to it.
    KeyState stranger = key_state(2, std::nullopt, true, 223, "other");
    EXPECT_EQ(error_of(f.api, stranger, make("account.getPassword")), "AUTH_KEY_UNREGISTERED");

    // A token scanned after its expiry, or twice, is refused.
    auto old = base::current_pacer();
    // With a virtual pacer the test moves time itself. It is installed for the whole process, so
    // the old one has to be put back afterwards.
    auto clock = std::make_shared<base::VirtualPacer>();
    base::set_pacer(clock);
    Object export_token = make("auth.exportLoginToken",
                               {{"api_id", 12345}, {"api_hash", "0123456789abcdef"}, {"except_ids", Vec{}}});
    // Two tokens are open for one key at once: the second is scanned in time, the first is left to
    // expire.
    std::string first = call(f.api, stranger, export_token).as_object()["token"].as_bytes();
    std::string second = call(f.api, stranger, export_token).as_object()["token"].as_bytes();
    EXPECT_NE(first, second);
    EXPECT_EQ(f.api.accept_login_token(second, 5001).auth_key_id, "other");
    EXPECT_THROW(f.api.accept_login_token(second, 5001), RpcError);
    clock->sleep_blocking(std::chrono::seconds(31));
    try {
        f.api.accept_login_token(first, 5001);
        // Without this line a call that did not throw would pass unnoticed.
        ADD_FAILURE() << "an expired token was accepted";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "AUTH_TOKEN_EXPIRED");
    }
    base::set_pacer(old);
    // The scanned token survives its expiry until its key asks again.
    EXPECT_EQ(call(f.api, stranger, export_token).as_object().name(), "auth.loginTokenSuccess");
    // The token was accepted for user 5001, and that is who the asking key now belongs to.
    EXPECT_EQ(stranger.user_id, 5001);
}

TEST(SandboxApi, FaultsFireAfterNCallsForTheirCountAndShowInTheCallLog) {
    Fixture f;
    KeyState key = key_state(2, 5001, true, 223);
    f.faults.add(fault_from_json({{"method", "contacts.search"}, {"after", 2}, {"error", "FLOOD_WAIT_7"}}));
    f.faults.add(fault_from_json({{"method", "channels.getFullChannel"}, {"action", "no_answer"}}));
    f.faults.add(fault_from_json({{"method", "updates.getState"}, {"action", "drop"}}));
    Object search = make("contacts.search", {{"q", "психолог"}, {"limit", 5}});
    EXPECT_EQ(error_of(f.api, key, search), "ok");
    EXPECT_EQ(error_of(f.api, key, search), "ok");
    try {
        call(f.api, key, search);
        ADD_FAILURE() << "third call must fail";
    } catch (const RpcError& e) {
        EXPECT_EQ(e.name(), "FLOOD_WAIT_7");
        EXPECT_EQ(e.code(), 420);
        EXPECT_EQ(e.wait_seconds(), 7);
    }
    EXPECT_EQ(error_of(f.api, key, search), "ok") << "times defaults to one";

    CallContext ctx{2, key};
    Object full = make("channels.getFullChannel",
                       {{"channel", make("inputChannel", {{"channel_id", std::int64_t{1001}},
                                                          {"access_hash", std::int64_t{7700000001}}})}});
    EXPECT_FALSE(f.api.call(ctx, full).has_value());
    EXPECT_TRUE(f.api.call(ctx, full).has_value());
    EXPECT_THROW(f.api.call(ctx, make("updates.getState")), DropConnection);

    auto log = f.faults.calls();
    std::vector<std::string> outcomes;
    for (const auto& c : log) outcomes.push_back(c.method + ":" + c.outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"contacts.search:ok", "contacts.search:ok",
                                                  "contacts.search:FLOOD_WAIT_7", "contacts.search:ok",
                                                  "channels.getFullChannel:no_answer",
                                                  "channels.getFullChannel:ok", "updates.getState:drop"}));
    EXPECT_EQ(log.front().user_id, 5001);
}

TEST(SandboxApi, PostSearchQuotaIsPerAccountAndRefusedBeyondTheFreeOnesUnlessPaid) {
    auto old_pacer = base::current_pacer();
    auto pacer = std::make_shared<base::VirtualPacer>();
    base::set_pacer(pacer);
    std::ifstream file(ZENTRIK_SOURCE_DIR "/tests/data/sandbox_world.json");
    base::Json world = base::Json::parse(file);
    world["post_search_quota"] = {{"total_daily", 2}, {"refill_seconds", 100}, {"stars_amount", 25}};
    FaultBoard faults;
    Api api{World::from_json(world), faults, {{1, "127.0.0.1", 4001}, {2, "127.0.0.1", 4002}}};
    KeyState first = key_state(2, 5001, true, 223, "first");
    KeyState second = key_state(2, 5002, true, 223, "second");
    Object search = make("channels.searchPosts", {{"hashtag", "психология"},
                                                  {"offset_rate", 0},
                                                  {"offset_peer", make("inputPeerEmpty")},
                                                  {"offset_id", 0},
                                                  {"limit", 10}});
    Object paid = search;
    paid.set("allow_paid_stars", std::int64_t{25});
    auto flood = [&](KeyState& key, const Object& q) {
        const Object reply = call(api, key, q).as_object();
        const Object& f = reply["search_flood"].as_object();
        return std::to_string(f["remains"].as_int()) + "/" + std::to_string(f["total_daily"].as_int()) +
               (f.has("wait_till") ? " till" : "");
    };
    EXPECT_EQ(flood(first, search), "1/2");
    EXPECT_EQ(flood(first, search), "0/2 till");
    EXPECT_EQ(error_of(api, first, search), "FLOOD_WAIT_100") << "no Stars allowed, no search";
    EXPECT_EQ(flood(first, paid), "0/2 till");
    EXPECT_EQ(flood(second, search), "1/2") << "each account has its own";
    pacer->sleep_blocking(base::Seconds(100));
    EXPECT_EQ(flood(first, search), "1/2") << "refilled";
    std::vector<std::string> outcomes;
    for (const auto& c : faults.calls()) outcomes.push_back(c.outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "FLOOD_WAIT_100", "paid", "ok", "ok"}));
    base::set_pacer(old_pacer);
}

TEST(SandboxApi, BadFaultSpecsAreRejected) {
    const base::Json bad[] = {
        base::Json::array(),       {{"action", "explode"}},         {{"action", "error"}},
        {{"error", "flood wait"}}, {{"error", "X"}, {"after", -1}},
    };
    for (const auto& j : bad) {
        SCOPED_TRACE(j.dump());
        EXPECT_THROW(fault_from_json(j), std::invalid_argument);
    }
    EXPECT_EQ(fault_from_json({{"error", "CHANNEL_PRIVATE"}}).error_code, 406);
    EXPECT_EQ(fault_from_json({{"error", "USER_MIGRATE_1"}}).error_code, 303);
    EXPECT_EQ(fault_from_json({{"error", "PEER_ID_INVALID"}, {"code", 400}}).error_code, 400);
}

TEST(SandboxApi, WorldFileErrorsNameTheProblem) {
    // Among these are missing required fields, an unknown channel kind, a username shared by a
    // user and a channel that differs only in case, a linked chat and a search hit that do not
    // exist, and a token lifetime of zero.
    const base::Json bad[] = {
        {{"users", {{{"id", 1}}}}},
        {{"channels", {{{"id", 1}}}}},
        {{"channels", {{{"id", 1}, {"title", "a"}, {"kind", "group"}}}}},
        {{"users", {{{"id", 1}, {"phone", "1"}, {"username", "same"}}}},
         {"channels", {{{"id", 2}, {"title", "a"}, {"username", "SAME"}}}}},
        {{"channels", {{{"id", 1}, {"title", "a"}, {"linked_chat", 99}}}}},
        {{"channel_search", {{"q", {"nobody"}}}}},
        {{"dcs", 9}},
        {{"users", {{{"id", 1}, {"phone", "1"}, {"delivery", {"app", "pigeon"}}}}}},
        {{"users", {{{"id", 1}, {"phone", "1"}, {"delivery", {"sms", "app"}}}}}},
        {{"login_token_seconds", 0}},
    };
    for (const auto& j : bad) {
        // Puts the rejected JSON into the failure message, since the rows carry no names.
        SCOPED_TRACE(j.dump());
        EXPECT_THROW(World::from_json(j), WorldError);
    }
}
