// Layouts that replies of channels.searchPosts may carry from a server one
// step behind layer 223. Each is added only where the table has no entry for
// its id, so the generated layout of a constructor always wins; the entries
// whose ids layer 223 still uses (the request, searchPostsFlood,
// messageMediaDocument, peerColor) are listed so that a table without them
// still encodes the request and decodes the reply.
//
// Compared with layer 223: messages.messagesSlice#762b263d has no `topics`;
// message#9815cec8 has no from_rank, schedule_repeat_period or
// summary_from_language; channel#fe685355 and user#020b1422 carry
// stories_max_id as a plain int instead of RecentStory.

#include "mtproto/tl/schema.h"

#include <utility>
#include <vector>

namespace mtproto::tl {
namespace {

struct Declaration {
    const char* text;
    bool is_method;
};

constexpr Declaration OLDER_LAYOUTS[] = {
    {"channels.searchPosts#f2c4f24d flags:# hashtag:flags.0?string query:flags.1?string offset_rate:int "
     "offset_peer:InputPeer offset_id:int limit:int allow_paid_stars:flags.2?long = messages.Messages",
     true},
    {"searchPostsFlood#3e0b5b6a flags:# query_is_free:flags.0?true total_daily:int remains:int "
     "wait_till:flags.1?int stars_amount:long = SearchPostsFlood",
     false},
    {"messages.messagesSlice#762b263d flags:# inexact:flags.1?true count:int next_rate:flags.0?int "
     "offset_id_offset:flags.2?int search_flood:flags.3?SearchPostsFlood messages:Vector<Message> "
     "chats:Vector<Chat> users:Vector<User> = messages.Messages",
     false},
    {"message#9815cec8 flags:# out:flags.1?true mentioned:flags.4?true media_unread:flags.5?true "
     "silent:flags.13?true post:flags.14?true from_scheduled:flags.18?true legacy:flags.19?true "
     "edit_hide:flags.21?true pinned:flags.24?true noforwards:flags.26?true invert_media:flags.27?true "
     "flags2:# offline:flags2.1?true video_processing_pending:flags2.4?true id:int from_id:flags.8?Peer "
     "from_boosts_applied:flags.29?int peer_id:Peer saved_peer_id:flags.28?Peer "
     "fwd_from:flags.2?MessageFwdHeader via_bot_id:flags.11?long via_business_bot_id:flags2.0?long "
     "reply_to:flags.3?MessageReplyHeader date:int message:string media:flags.9?MessageMedia "
     "reply_markup:flags.6?ReplyMarkup entities:flags.7?Vector<MessageEntity> views:flags.10?int "
     "forwards:flags.10?int replies:flags.23?MessageReplies edit_date:flags.15?int "
     "post_author:flags.16?string grouped_id:flags.17?long reactions:flags.20?MessageReactions "
     "restriction_reason:flags.22?Vector<RestrictionReason> ttl_period:flags.25?int "
     "quick_reply_shortcut_id:flags.30?int effect:flags2.2?long factcheck:flags2.3?FactCheck "
     "report_delivery_until_date:flags2.5?int paid_message_stars:flags2.6?long "
     "suggested_post:flags2.7?SuggestedPost = Message",
     false},
    {"messageMediaDocument#52d8ccd9 flags:# nopremium:flags.3?true spoiler:flags.4?true video:flags.6?true "
     "round:flags.7?true voice:flags.8?true document:flags.0?Document alt_documents:flags.5?Vector<Document> "
     "video_cover:flags.9?Photo video_timestamp:flags.10?int ttl_seconds:flags.2?int = MessageMedia",
     false},
    {"peerColor#b54b5acf flags:# color:flags.0?int background_emoji_id:flags.1?long = PeerColor", false},
    {"channel#fe685355 flags:# creator:flags.0?true left:flags.2?true broadcast:flags.5?true "
     "verified:flags.7?true megagroup:flags.8?true restricted:flags.9?true signatures:flags.11?true "
     "min:flags.12?true scam:flags.19?true has_link:flags.20?true has_geo:flags.21?true "
     "slowmode_enabled:flags.22?true call_active:flags.23?true call_not_empty:flags.24?true "
     "fake:flags.25?true gigagroup:flags.26?true noforwards:flags.27?true join_to_send:flags.28?true "
     "join_request:flags.29?true forum:flags.30?true flags2:# stories_hidden:flags2.1?true "
     "stories_hidden_min:flags2.2?true stories_unavailable:flags2.3?true signature_profiles:flags2.12?true "
     "autotranslation:flags2.15?true broadcast_messages_allowed:flags2.16?true monoforum:flags2.17?true "
     "id:long access_hash:flags.13?long title:string username:flags.6?string photo:ChatPhoto date:int "
     "restriction_reason:flags.9?Vector<RestrictionReason> admin_rights:flags.14?ChatAdminRights "
     "banned_rights:flags.15?ChatBannedRights default_banned_rights:flags.18?ChatBannedRights "
     "participants_count:flags.17?int usernames:flags2.0?Vector<Username> stories_max_id:flags2.4?int "
     "color:flags2.7?PeerColor profile_color:flags2.8?PeerColor emoji_status:flags2.9?EmojiStatus "
     "level:flags2.10?int subscription_until_date:flags2.11?int bot_verification_icon:flags2.13?long "
     "send_paid_messages_stars:flags2.14?long linked_monoforum_id:flags2.18?long = Chat",
     false},
    {"user#020b1422 flags:# self:flags.10?true contact:flags.11?true mutual_contact:flags.12?true "
     "deleted:flags.13?true bot:flags.14?true bot_chat_history:flags.15?true bot_nochats:flags.16?true "
     "verified:flags.17?true restricted:flags.18?true min:flags.20?true bot_inline_geo:flags.21?true "
     "support:flags.23?true scam:flags.24?true apply_min_photo:flags.25?true fake:flags.26?true "
     "bot_attach_menu:flags.27?true premium:flags.28?true attach_menu_enabled:flags.29?true flags2:# "
     "bot_can_edit:flags2.1?true close_friend:flags2.2?true stories_hidden:flags2.3?true "
     "stories_unavailable:flags2.4?true contact_require_premium:flags2.10?true bot_business:flags2.11?true "
     "bot_has_main_app:flags2.13?true id:long access_hash:flags.0?long first_name:flags.1?string "
     "last_name:flags.2?string username:flags.3?string phone:flags.4?string photo:flags.5?UserProfilePhoto "
     "status:flags.6?UserStatus bot_info_version:flags.14?int "
     "restriction_reason:flags.18?Vector<RestrictionReason> "
     "bot_inline_placeholder:flags.19?string lang_code:flags.22?string emoji_status:flags.30?EmojiStatus "
     "usernames:flags2.0?Vector<Username> stories_max_id:flags2.5?int color:flags2.8?PeerColor "
     "profile_color:flags2.9?PeerColor bot_active_users:flags2.12?int bot_verification_icon:flags2.14?long "
     "send_paid_messages_stars:flags2.15?long = User",
     false},
};

}  // namespace

std::vector<Constructor> older_layouts() {
    std::vector<Constructor> out;
    for (const auto& d : OLDER_LAYOUTS) out.push_back(parse_declaration(d.text, d.is_method));
    return out;
}

void register_older_layouts(Schema& schema) {
    for (auto& c : older_layouts()) schema.add_if_absent(std::move(c));
}

}  // namespace mtproto::tl
