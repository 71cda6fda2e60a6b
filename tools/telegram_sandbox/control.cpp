#include "control.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace sandbox {

namespace {

void reply_json(httplib::Response& res, const base::Json& j, int status = 200) {
    res.status = status;
    res.set_content(base::dump_json(j), "application/json");
}

}  // namespace

ControlServer::ControlServer(FaultBoard& board) : board_(board), server_(std::make_unique<httplib::Server>()) {
    server_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
        base::Json body = base::parse_json(req.body);
        if (body.is_discarded()) return reply_json(res, base::Json{{"error", "body is not JSON"}}, 400);
        try {
            board_.add(Fault::from_json(body));
        } catch (const std::exception& e) {
            return reply_json(res, base::Json{{"error", e.what()}}, 400);
        }
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
        reply_json(res, board_.faults_json());
    });
    server_->Delete("/faults", [this](const httplib::Request&, httplib::Response& res) {
        board_.clear();
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
        reply_json(res, board_.calls_json());
    });
    server_->Post("/updates", [this](const httplib::Request& req, httplib::Response& res) {
        base::Json body = base::parse_json(req.body);
        if (!body.is_object() || !body.contains("update") || !body["update"].is_string()) {
            return reply_json(res, base::Json{{"error", "expected {\"dc\": N, \"update\": \"name\"}"}}, 400);
        }
        if (!push_) return reply_json(res, base::Json{{"error", "no sandbox behind this port"}}, 400);
        mtproto::tl::Object update;
        try {
            update = mtproto::tl::make(body["update"].get<std::string>());
        } catch (const std::exception& e) {
            return reply_json(res, base::Json{{"error", e.what()}}, 400);
        }
        if (update.type() == "Update") {
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch());
            update = mtproto::tl::make("updateShort", {{"update", update}, {"date", static_cast<std::int32_t>(now.count())}});
        } else if (update.type() != "Updates") {
            return reply_json(res, base::Json{{"error", "not an Update or Updates constructor"}}, 400);
        }
        std::size_t sent = push_(body.value("dc", 1), update);
        reply_json(res, base::Json{{"sent", sent}});
    });
    server_->Delete("/calls", [this](const httplib::Request&, httplib::Response& res) {
        board_.clear_calls();
        reply_json(res, base::Json{{"ok", true}});
    });
}

ControlServer::~ControlServer() { stop(); }

int ControlServer::start() {
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("control port: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return port;
}

void ControlServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace sandbox
