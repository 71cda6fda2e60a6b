// Fault injection and the call log, shared between the control port's thread
// and the DC loops (one mutex).
//
// A fault fires on a method (TL name such as "channels.getFullChannel", or
// "*" for any) once `after` calls of that method have been answered normally,
// then `times` times in a row (0: for ever):
//   error            answer rpc_error(code, name), e.g. FLOOD_WAIT_7 / 420
//   no_answer        swallow the call; the client's time limit has to fire
//   drop             close the connection instead of answering
//   transport_error  answer the transport error `code` (default -404, what
//                    Telegram sends for a key it does not know) and close
//   silence          the connection goes dead without closing: this call and
//                    everything after it on the connection (pings too) is
//                    read and ignored, as behind a NAT that forgot it
//   corrupt          answer, but with the answer's packets damaged so that
//                    they fail the client's msg_key check
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct Fault {
    enum class Action { error, no_answer, drop, transport_error, silence, corrupt };
    std::string method;
    Action action = Action::error;
    std::string error_name;
    std::int32_t error_code = 400;
    int after = 0;
    int times = 1;
    int dc = 0;  // 0: any DC

    int seen = 0;  // calls of the method counted so far
    int fired = 0;
};

// Telegram's usual code for an error name, for faults that give none.
std::int32_t default_error_code(std::string_view name);

struct CallRecord {
    std::int64_t seq = 0;
    int dc = 0;
    std::string method;
    std::optional<std::int64_t> user_id;
    std::string outcome;  // "ok", the error name, "no_answer", "drop"
};

class FaultBoard {
  public:
    void add(Fault f);
    void clear();
    // Counts the call and returns the fault to apply, if any.
    std::optional<Fault> on_call(int dc, const std::string& method);

    void record(CallRecord r);
    std::vector<CallRecord> calls() const;
    std::vector<Fault> faults() const;
    void clear_calls();
    // Client messages refused with bad_server_salt (and so sent twice).
    void count_salt_bounces(int n);
    int salt_bounces() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<CallRecord> calls_;
    std::int64_t next_seq_ = 1;
    int salt_bounces_ = 0;
};

}  // namespace sandbox
