#pragma once
// Failures of the MTProto library, one small hierarchy (all derive from
// mtproto::Error, itself a std::runtime_error):
//
//   RpcError        the server answered a call with rpc_error: Telegram's error
//                   name ("FLOOD_WAIT_7"), the numeric code (420), the wait in
//                   seconds for FLOOD_WAIT_X-style names and the DC for
//                   *_MIGRATE_X. Decide on name(), never on code(): the code of
//                   one name differs between methods.
//   FloodWaitTooLong  Telegram demanded a wait longer than the run will sit
//                   out (the flood-wait ceiling); the step gives up instead.
//   TimeoutError    a call's time limit ran out (base::TimeoutError, shared
//                   with every layer, not an mtproto::Error).
//   CancelledError  the caller cancelled; never log it as an error
//                   (base::CancelledError, likewise).
//   TransportError  the server sent a transport error code (-404, -429, -444).
//   ProtocolError   the peer broke a protocol rule (a failed handshake check,
//                   a malformed frame); the connection is not to be trusted.
//   DecodeError     a TL payload is malformed or truncated.
//
// Thread-safety: plain value types.

#include "base/async_errors.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mtproto {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RpcError : public Error {
  public:
    // `message` is rpc_error.error_message as sent, e.g. "FLOOD_WAIT_7".
    RpcError(std::int32_t code, std::string message);

    const std::string& name() const noexcept { return name_; }
    std::int32_t code() const noexcept { return code_; }
    // X of FLOOD_WAIT_X, FLOOD_PREMIUM_WAIT_X, SLOWMODE_WAIT_X,
    // FLOOD_TEST_PHONE_WAIT_X and TAKEOUT_INIT_DELAY_X.
    std::optional<std::int32_t> wait_seconds() const noexcept { return wait_seconds_; }
    std::optional<std::chrono::seconds> wait() const;
    // X of PHONE_MIGRATE_X, USER_MIGRATE_X, NETWORK_MIGRATE_X, FILE_MIGRATE_X,
    // STATS_MIGRATE_X.
    std::optional<std::int32_t> migrate_dc() const noexcept { return migrate_dc_; }
    // True for PHONE/USER/NETWORK_MIGRATE_X: the account's home DC moves to X.
    bool moves_home_dc() const noexcept;
    // The name without a trailing "_<number>" parameter ("FLOOD_WAIT").
    std::string_view base_name() const noexcept;

  private:
    std::string name_;
    std::int32_t code_;
    std::optional<std::int32_t> wait_seconds_;
    std::optional<std::int32_t> migrate_dc_;
};

class FloodWaitTooLong : public Error {
  public:
    FloodWaitTooLong(std::chrono::seconds wait, std::chrono::seconds ceiling);
    std::chrono::seconds wait() const noexcept { return wait_; }
    std::chrono::seconds ceiling() const noexcept { return ceiling_; }

  private:
    std::chrono::seconds wait_;
    std::chrono::seconds ceiling_;
};

// The waits of every layer end with the same two types (base/async_errors.h).
using TimeoutError = base::TimeoutError;
using CancelledError = base::CancelledError;

class ProtocolError : public Error {
  public:
    using Error::Error;
};

class TransportError : public Error {
  public:
    explicit TransportError(std::int32_t code);
    // Negative, as on the wire: -404 (auth key unknown / bad handshake step),
    // -429 (transport flood), -444 (invalid DC id).
    std::int32_t code() const noexcept { return code_; }

  private:
    std::int32_t code_;
};

class DecodeError : public Error {
  public:
    using Error::Error;
};

}  // namespace mtproto
