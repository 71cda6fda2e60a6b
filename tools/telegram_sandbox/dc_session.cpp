#include "dc_session.h"

#include "base/log.h"
#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"

namespace sandbox {

namespace {

constexpr std::int32_t UNKNOWN_KEY = -404;
// Results above this size go out gzip_packed, as Telegram does for big
// replies, so clients meet compressed answers in tests too.
constexpr std::size_t GZIP_FROM_BYTES = 512;

}  // namespace

// Keys are looked up by DC and id together, so a key made on DC 2 is unknown on DC 1.
ServerKey* KeyTable::find(int dc, const std::string& auth_key_id) {
    auto it = keys_.find({dc, auth_key_id});
    return it == keys_.end() ? nullptr : &it->second;
}

ServerKey& KeyTable::add(int dc, const mtproto::auth::AuthKeyData& data,
                         const mtproto::wire::RandomFill& random) {
    // Adding an id already present on this DC reuses its entry but resets the sign-in state and
    // starts a new session.
    ServerKey& k = keys_[{dc, data.auth_key_id}];
    k.data = data;
    k.state = KeyState{};
    k.state.dc = dc;
    k.state.auth_key_id = data.auth_key_id;
    k.session = std::make_unique<mtproto::session::ServerSession>(data.auth_key, data.server_salt, random);
    return k;
}

PacketOutcome handle_encrypted(int dc, KeyTable& keys, Api& api, std::span<const std::uint8_t> packet) {
    PacketOutcome out;
    std::string key_id(reinterpret_cast<const char*>(packet.data()), 8);
    ServerKey* key = keys.find(dc, key_id);
    auto now = mtproto::session::Clock::now();
    std::vector<mtproto::session::ServerQuery> queries;
    if (!key) {
        out.transport_error = UNKNOWN_KEY;
        return out;
    }
    auto& session = *key->session;
    const int bounced_before = session.salt_bounces();
    if (!session.on_packet(packet, now, queries)) {
        out.transport_error = UNKNOWN_KEY;
        return out;
    }
    out.salt_bounces = session.salt_bounces() - bounced_before;
    out.session_id = session.session_id().value_or(0);
    out.disconnect_delay = session.take_disconnect_delay();
    bool corrupt = false;
    for (const auto& q : queries) {
        mtproto::tl::Object query;
        try {
            query = mtproto::tl::decode(q.body);
        } catch (const std::exception& e) {
            ZK_LOG_DEBUG("sandbox: DC {} undecodable query: {}", dc, e.what());
            session.reply_error(q.msg_id, 400, "INPUT_REQUEST_INVALID");
            continue;
        }
        CallContext ctx{dc, key->state};
        try {
            auto result = api.call(ctx, query);
            corrupt = corrupt || ctx.corrupt_answer;
            if (!result) continue;
            std::string body = encode_result(*result, query);
            bool pack = body.size() >= GZIP_FROM_BYTES;
            session.reply(q.msg_id, std::move(body), pack);
        } catch (const mtproto::RpcError& e) {
            corrupt = corrupt || ctx.corrupt_answer;
            session.reply_error(q.msg_id, e.code(), e.name());
        } catch (const DropConnection&) {
            out.drop = true;
            break;
        } catch (const TransportFault& f) {
            out.transport_error = f.code;
            return out;
        } catch (const GoSilent&) {
            out.silent = true;
            return out;
        } catch (const std::exception& e) {
            ZK_LOG_WARN("sandbox: DC {} {} failed: {}", dc, query.name(), e.what());
            session.reply_error(q.msg_id, 500, "INTERNAL_SERVER_ERROR");
        }
    }
    out.packets = session.flush(now, out.session_id);
    if (corrupt) {
        // One flipped bit of msg_key: the client's check must refuse it.
        for (auto& p : out.packets) {
            if (p.size() > 8) p[8] ^= 0x01;
        }
    }
    return out;
}

}  // namespace sandbox
