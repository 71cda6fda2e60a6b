// The API methods the sandbox answers, as a table from TL method name to
// handler. Sign-in and the reading methods answer from the World in the
// shapes Telegram gives (full channels with access hashes, posts with their
// `replies`, comment authors as `min` users where the world says so).
//
// The table is open: add_handler() replaces or adds a method.
//
// Sign-in as Telegram does it: codes by the user's delivery methods with
// auth.resendCode moving to the next one, codes that expire, the two-step
// password checked by the server side of SRP against a verifier of the
// world's password (the password itself never leaves this file's state), and
// QR login tokens that the control port "scans" as a user. Login tokens and
// code lifetimes run on base::pacer().now(), so a test on virtual time moves
// the sandbox's clock with its own.
//
// Not thread-safe: all DCs of one sandbox run on one loop. Only the
// FaultBoard is shared with the control port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "mtproto/client_store.h"
#include "mtproto/tl/value.h"
#include "world.h"

namespace sandbox {

// What the server knows about one auth key on one DC.
struct KeyState {
    int dc = 0;
    std::optional<std::int64_t> user_id;
    bool connection_inited = false;
    int layer = 0;
    // The 8-byte id of the key; QR tokens belong to the key that exported them.
    std::string auth_key_id;
    // The account that passed the code or QR step and owes its password.
    std::optional<std::int64_t> password_user;
};

// The key that exported a login token: its sessions get updateLoginToken.
struct TokenOwner {
    int dc = 0;
    std::string auth_key_id;
};

struct CallContext {
    int dc = 0;
    KeyState& key;
    bool corrupt_answer = false;  // set by a `corrupt` fault
    // The outcome the call log records for an answered call ("ok" unless a
    // handler says otherwise, e.g. "paid" for a post search paid in Stars).
    std::string outcome = "ok";
};

// The handler asked for the connection to be closed instead of an answer.
struct DropConnection {};
// A fault: answer a transport error code and close.
struct TransportFault {
    std::int32_t code;
};
// A fault: the connection goes dead without closing.
struct GoSilent {};

// The serialized result of `query` (a boxed object, or a Vector<T> for the
// methods that return one).
std::string encode_result(const mtproto::tl::Value& result, const mtproto::tl::Object& query);

class Api {
  public:
    using Handler = std::function<mtproto::tl::Value(CallContext&, const mtproto::tl::Object&)>;

    Api(World world, FaultBoard& faults, std::vector<mtproto::DcAddress> dcs);

    // Answers one call, unwrapping invokeWithLayer / initConnection /
    // invokeWithoutUpdates. Returns the result, nothing for a call that gets
    // no answer; throws mtproto::RpcError for an rpc_error and DropConnection.
    std::optional<mtproto::tl::Value> call(CallContext& ctx, const mtproto::tl::Object& query);

    void add_handler(const std::string& method, Handler handler);

    // The account's common update box (updates.cpp): `texts` arrive as
    // private messages to `user_id` from `from_id` (a world user), each with
    // the next pts. Returns what to push to the account's sessions: the
    // `updates` carrying them, or updatesTooLong (`too_long`), after which
    // updates.getDifference hands them out. Throws RpcError USER_ID_INVALID.
    mtproto::tl::Object deliver_messages(std::int64_t user_id, std::int64_t from_id,
                                         const std::vector<std::string>& texts, bool too_long);

    // The phone side of a QR login: `user_id` accepts `token` (raw bytes).
    // Throws RpcError AUTH_TOKEN_INVALID, AUTH_TOKEN_EXPIRED,
    // AUTH_TOKEN_ALREADY_ACCEPTED or USER_ID_INVALID.
    TokenOwner accept_login_token(const std::string& token, std::int64_t user_id);
    const World& world() const { return world_; }
    void set_dcs(std::vector<mtproto::DcAddress> dcs) { dcs_ = std::move(dcs); }

  private:
    void install_defaults();
    const User& require_user(const CallContext& ctx) const;
    const Channel& require_channel(const mtproto::tl::Object& input) const;

    mtproto::tl::Object user_object(const User& u, const CallContext& ctx, bool min) const;
    mtproto::tl::Object channel_object(const Channel& c) const;
    // Whether a channel's discussion is this supergroup.
    bool discussion_of(const Channel& group) const;
    // The users and chats that a page of messages names, each once.
    struct Authors {
        const Api& api;
        const CallContext& ctx;
        std::vector<mtproto::tl::Value> users;
        std::vector<mtproto::tl::Value> chats;
        std::vector<std::int64_t> seen;
        Authors(const Api& a, const CallContext& c, const Channel& chat);
        void add(std::optional<std::int64_t> user, std::optional<std::int64_t> channel, bool min);
    };
    mtproto::tl::Object post_object(const Channel& c, const Post& p) const;
    mtproto::tl::Object comment_object(const Channel& group, const Channel& channel, const Post& post,
                                       const Comment& m) const;
    mtproto::tl::Object channel_messages(std::vector<mtproto::tl::Value> messages, int count,
                                         std::vector<mtproto::tl::Value> chats,
                                         std::vector<mtproto::tl::Value> users) const;

    void install_sign_in();
    void install_updates();
    static std::chrono::system_clock::time_point now();
    std::string new_code_hash();
    mtproto::tl::Object sent_code(const User* u, std::size_t step, const std::string& hash) const;
    bool code_expired(const User* u, std::chrono::system_clock::time_point sent) const;
    struct SentCode;
    // The code a resend or sign-in names (by phone and hash), still valid;
    // `u` becomes the number's user (null when nobody has it). Throws the
    // errors Telegram gives: PHONE_CODE_HASH_EMPTY, PHONE_MIGRATE_X,
    // PHONE_CODE_EXPIRED.
    std::map<std::string, SentCode>::iterator live_code(const CallContext& ctx, const mtproto::tl::Object& q,
                                                        const User*& u);
    // auth.loginTokenSuccess for `u`, or SESSION_PASSWORD_NEEDED with the key
    // waiting for the password.
    mtproto::tl::Object login_token_success(CallContext& ctx, const User& u) const;
    const std::string& verifier(const User& u);
    mtproto::tl::Object password_object(const User* u);

    World world_;
    FaultBoard& faults_;
    std::vector<mtproto::DcAddress> dcs_;
    std::map<std::string, Handler> handlers_;
    struct SentCode {
        std::string hash;
        std::size_t step = 0;  // index into the user's delivery list
        std::chrono::system_clock::time_point sent;
    };
    std::map<std::string, SentCode> codes_;  // phone digits -> the code last sent
    struct SrpChallenge {
        std::int64_t user_id = 0;
        std::string b, B;
    };
    std::map<std::int64_t, SrpChallenge> srp_;       // srp_id -> challenge, used once
    std::map<std::int64_t, std::string> verifiers_;  // user id -> v
    struct LoginToken {
        TokenOwner owner;  // migrate tokens: the DC that may import, no key
        std::chrono::system_clock::time_point expires;
        std::optional<std::int64_t> accepted_by;
        bool migrate = false;
    };
    std::map<std::string, LoginToken> tokens_;
    struct Export {
        std::int64_t user_id;
        int dc;
        std::string bytes;
    };
    std::map<std::int64_t, Export> exports_;
    struct PostQuotaState {
        int remains = 0;
        std::int64_t refill_at = 0;  // unix time the used-up quota refills; 0 while some remain
    };
    std::map<std::int64_t, PostQuotaState> post_quota_;  // user id -> the day's free post searches
    // Spends one post search of the account's quota, or refuses it; the
    // searchPostsFlood the reply carries, none without a quota.
    std::optional<mtproto::tl::Object> spend_post_search(CallContext& ctx, bool paid);
    std::uint64_t counter_ = 0;

    // One account's updates: pts counts every delivered message (pts_count
    // 1 each); the newest of them are kept for getDifference.
    struct UpdateBox {
        std::int32_t pts = 1;
        std::int32_t next_message_id = 1;
        struct Entry {
            std::int32_t pts = 0;
            std::int64_t from_id = 0;
            mtproto::tl::Object message;
        };
        std::vector<Entry> entries;
    };
    std::map<std::int64_t, UpdateBox> boxes_;  // user id -> box
};

}  // namespace sandbox
