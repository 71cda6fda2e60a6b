#pragma once
// Constructor ids of the MTProto service messages the session layer frames
// itself (the service schema, layer-independent).

#include <cstdint>

namespace mtproto::session::ids {

inline constexpr std::uint32_t VECTOR = 0x1cb5c415;
inline constexpr std::uint32_t MSG_CONTAINER = 0x73f1f8dc;
inline constexpr std::uint32_t RPC_RESULT = 0xf35c6d01;
inline constexpr std::uint32_t RPC_ERROR = 0x2144ca19;
inline constexpr std::uint32_t GZIP_PACKED = 0x3072cfa1;
inline constexpr std::uint32_t MSGS_ACK = 0x62d6b459;
inline constexpr std::uint32_t BAD_SERVER_SALT = 0xedab447b;
inline constexpr std::uint32_t BAD_MSG_NOTIFICATION = 0xa7eff811;
inline constexpr std::uint32_t NEW_SESSION_CREATED = 0x9ec20908;
inline constexpr std::uint32_t PING = 0x7abe77ec;
inline constexpr std::uint32_t PING_DELAY_DISCONNECT = 0xf3427b8c;
inline constexpr std::uint32_t PONG = 0x347773c5;
inline constexpr std::uint32_t GET_FUTURE_SALTS = 0xb921bd04;
inline constexpr std::uint32_t FUTURE_SALTS = 0xae500895;
inline constexpr std::uint32_t MSGS_STATE_REQ = 0xda69fb52;
inline constexpr std::uint32_t MSGS_STATE_INFO = 0x04deb57d;
inline constexpr std::uint32_t MSGS_ALL_INFO = 0x8cc0d131;
inline constexpr std::uint32_t MSG_DETAILED_INFO = 0x276d3ec6;
inline constexpr std::uint32_t MSG_NEW_DETAILED_INFO = 0x809db6df;
inline constexpr std::uint32_t MSG_RESEND_REQ = 0x7d861a08;
inline constexpr std::uint32_t DESTROY_SESSION = 0xe7512126;
inline constexpr std::uint32_t DESTROY_SESSION_OK = 0xe22045fc;
inline constexpr std::uint32_t DESTROY_SESSION_NONE = 0x62d350c9;
inline constexpr std::uint32_t RPC_DROP_ANSWER = 0x58e4a740;
inline constexpr std::uint32_t RPC_ANSWER_UNKNOWN = 0x5e2ad36e;
inline constexpr std::uint32_t RPC_ANSWER_DROPPED_RUNNING = 0xcd78e586;
inline constexpr std::uint32_t RPC_ANSWER_DROPPED = 0xa43ad8b7;
inline constexpr std::uint32_t HTTP_WAIT = 0x9299359f;

// A container holds at most this many messages (a protocol limit).
inline constexpr std::uint32_t MAX_CONTAINER_MESSAGES = 1024;
// msgs_ack, msgs_state_req and msg_resend_req carry at most this many ids.
inline constexpr std::uint32_t MAX_IDS_PER_MESSAGE = 8192;

}  // namespace mtproto::session::ids
