// The sandbox's HTTP control port on 127.0.0.1 (cpp-httplib, its own thread):
//   GET    /health          {"ok": true}
//   POST   /faults          add a fault (body: the JSON of fault_from_json)
//   GET    /faults          the pending faults
//   DELETE /faults          remove all faults
//   GET    /calls           the call log, oldest first
//   DELETE /calls           forget the call log
//   POST   /updates         push an update: {"dc": 2, "update": "updatesTooLong"};
//                           an Update constructor (no fields) goes inside
//                           updateShort; answers {"sent": connections}
//   POST   /messages        private messages to an account, each with the
//                           account's next pts: {"user_id": 5001, "from_id":
//                           6001, "texts": ["..."], "too_long": false};
//                           pushed as `updates`, or with too_long only
//                           updatesTooLong (updates.getDifference has them);
//                           answers {"sent": connections}, or 400
//                           {"error": "USER_ID_INVALID"}
//   POST   /login_tokens/scan  the phone side of a QR login:
//                           {"token": "<the link's token>", "user_id": 7101};
//                           the token as in tg://login?token=... (URL-safe
//                           Base64, padding optional) or the whole link;
//                           answers {"ok": true, "sent": connections}, or
//                           400 {"error": "AUTH_TOKEN_EXPIRED"} and the like
// Bad requests answer 400 with {"error": "..."}.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_fwd.h"
#include "faults.h"
#include "mtproto/client_store.h"
#include "mtproto/tl/value.h"

namespace httplib {
class Server;
}

namespace sandbox {

// A fault from its JSON form (what POST /faults takes). Throws
// std::invalid_argument with a short reason.
Fault fault_from_json(const base::Json& j);
// The board's calls and faults in the forms GET /calls and GET /faults answer.
base::Json calls_json(const FaultBoard& board);
base::Json faults_json(const FaultBoard& board);

// What a started sandbox tells its starter; Sandbox::ready_text describes it.
std::string ready_file_text(const std::vector<mtproto::DcAddress>& dcs, const std::string& public_key_path,
                            int control_port, int mtproxy_port);

class ControlServer {
  public:
    explicit ControlServer(FaultBoard& board);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    using PushHandler = std::function<std::size_t(int dc, const mtproto::tl::Object& update)>;
    void on_push(PushHandler handler) { push_ = std::move(handler); }
    using MessagesHandler = std::function<std::size_t(std::int64_t user_id, std::int64_t from_id,
                                                      const std::vector<std::string>& texts, bool too_long)>;
    void on_messages(MessagesHandler handler) { messages_ = std::move(handler); }
    using ScanHandler = std::function<std::size_t(const std::string& token, std::int64_t user_id)>;
    void on_scan(ScanHandler handler) { scan_ = std::move(handler); }

    // Binds a free loopback port and serves on a thread; returns the port.
    int start();
    void stop();

  private:
    FaultBoard& board_;
    PushHandler push_;
    ScanHandler scan_;
    MessagesHandler messages_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace sandbox
