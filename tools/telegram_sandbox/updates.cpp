// updates.getState and updates.getDifference over each account's common
// update box, and the messages the sandbox delivers into it.
//
// getDifference(pts) answers as Telegram documents it: differenceEmpty when
// pts is the current one; difference with every message after pts and the
// current state; differenceSlice with the first DIFFERENCE_SLICE of them and
// the intermediate state to ask from next; differenceTooLong when the gap
// is beyond the kept messages or beyond pts_total_limit. A pts above the
// current one, or not positive, is PERSISTENT_TIMESTAMP_INVALID.
#include <algorithm>
#include <set>

#include "api.h"
#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"

namespace sandbox {

using mtproto::RpcError;
using mtproto::tl::make;
using mtproto::tl::Object;
using mtproto::tl::Value;
using Vec = mtproto::tl::Value::Vector;

namespace {

// Messages one difference carries at most; the rest follow in slices.
constexpr std::size_t DIFFERENCE_SLICE = 100;
// Messages an account's box keeps; an older gap is too long.
constexpr std::size_t BOX_KEEPS = 1000;

std::int32_t seconds_of(std::chrono::system_clock::time_point t) {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

Object state_at(std::int32_t pts, std::int32_t date) {
    // No secret chats (qts) and no seq-ordered pushes: both stay 0.
    return make("updates.state", {{"pts", pts}, {"qts", 0}, {"date", date}, {"seq", 0}, {"unread_count", 0}});
}

}  // namespace

Object Api::deliver_messages(std::int64_t user_id, std::int64_t from_id,
                             const std::vector<std::string>& texts, bool too_long) {
    const User* to = world_.user(user_id);
    const User* from = world_.user(from_id);
    if (!to || !from) throw RpcError(400, "USER_ID_INVALID");
    UpdateBox& box = boxes_[user_id];
    const std::int32_t date = seconds_of(now());
    Vec updates;
    for (const auto& text : texts) {
        Object message = make("message", {{"id", box.next_message_id++},
                                          {"from_id", make("peerUser", {{"user_id", from_id}})},
                                          {"peer_id", make("peerUser", {{"user_id", from_id}})},
                                          {"date", date},
                                          {"message", text}});
        ++box.pts;
        box.entries.push_back({box.pts, from_id, message});
        updates.push_back(
            make("updateNewMessage", {{"message", message}, {"pts", box.pts}, {"pts_count", 1}}));
    }
    if (box.entries.size() > BOX_KEEPS)
        box.entries.erase(box.entries.begin(), box.entries.end() - static_cast<std::ptrdiff_t>(BOX_KEEPS));
    if (too_long) return make("updatesTooLong");
    KeyState viewer;
    viewer.user_id = user_id;
    CallContext ctx{to->home_dc, viewer};
    return make("updates", {{"updates", std::move(updates)},
                            {"users", Vec{user_object(*from, ctx, false)}},
                            {"chats", Vec{}},
                            {"date", date},
                            {"seq", 0}});
}

void Api::install_updates() {
    add_handler("updates.getState", [this](CallContext& ctx, const Object&) -> Value {
        const User& me = require_user(ctx);
        return state_at(boxes_[me.id].pts, seconds_of(now()));
    });
    add_handler("updates.getDifference", [this](CallContext& ctx, const Object& q) -> Value {
        const User& me = require_user(ctx);
        const UpdateBox& box = boxes_[me.id];
        const std::int32_t pts = q["pts"].as_int();
        const std::int32_t date = seconds_of(now());
        if (pts <= 0 || pts > box.pts) throw RpcError(400, "PERSISTENT_TIMESTAMP_INVALID");
        if (pts == box.pts) return make("updates.differenceEmpty", {{"date", date}, {"seq", 0}});
        const bool over_limit = q.has("pts_total_limit") &&
                                static_cast<std::int64_t>(pts) + q["pts_total_limit"].as_int() < box.pts;
        // Entries hold consecutive pts; the first kept one must follow pts.
        const bool forgotten = box.entries.empty() || box.entries.front().pts > pts + 1;
        if (over_limit || forgotten) return make("updates.differenceTooLong", {{"pts", box.pts}});

        auto first = std::find_if(box.entries.begin(), box.entries.end(),
                                  [&](const UpdateBox::Entry& e) { return e.pts > pts; });
        const auto left = static_cast<std::size_t>(box.entries.end() - first);
        const auto last = first + static_cast<std::ptrdiff_t>(std::min(left, DIFFERENCE_SLICE));
        Vec messages;
        Vec users;
        std::set<std::int64_t> senders;
        for (auto it = first; it != last; ++it) {
            messages.push_back(it->message);
            if (!senders.insert(it->from_id).second) continue;
            if (const User* u = world_.user(it->from_id)) users.push_back(user_object(*u, ctx, false));
        }
        const bool slice = last != box.entries.end();
        Object state = state_at(slice ? (last - 1)->pts : box.pts, date);
        return make(slice ? "updates.differenceSlice" : "updates.difference",
                    {{"new_messages", std::move(messages)},
                     {"new_encrypted_messages", Vec{}},
                     {"other_updates", Vec{}},
                     {"chats", Vec{}},
                     {"users", std::move(users)},
                     {slice ? "intermediate_state" : "state", state}});
    });
}

}  // namespace sandbox
