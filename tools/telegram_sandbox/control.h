// The sandbox's HTTP control port on 127.0.0.1 (cpp-httplib, its own thread):
//   GET    /health          {"ok": true}
//   POST   /faults          add a fault (body: the JSON of Fault::from_json)
//   GET    /faults          the pending faults
//   DELETE /faults          remove all faults
//   GET    /calls           the call log, oldest first
//   DELETE /calls           forget the call log
// Bad requests answer 400 with {"error": "..."}.
#pragma once

#include <memory>
#include <thread>

#include "faults.h"

namespace httplib {
class Server;
}

namespace sandbox {

class ControlServer {
public:
    explicit ControlServer(FaultBoard& board);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds a free loopback port and serves on a thread; returns the port.
    int start();
    void stop();

private:
    FaultBoard& board_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace sandbox
