#include "control.h"

#include <algorithm>

#include <httplib.h>

#include "base/json.h"
#include "mtproto/errors.h"
#include "mtproto/tl/value.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace sandbox {

namespace {

// Returns void, so a route can write `return reply_json(...)` to answer and leave in one
// statement.
void reply_json(httplib::Response& res, const base::Json& j, int status = 200) {
    res.status = status;
    res.set_content(base::dump_json(j), "application/json");
}

// The token of a login link: URL-safe Base64, "=" padding optional; the
// whole tg://login?token=... link is accepted too. Empty when malformed.
std::optional<std::string> login_token_bytes(std::string text) {
    const std::string marker = "token=";
    // Cuts everything up to and including the marker, so a whole link and a bare token take the
    // same path from here on.
    if (auto at = text.find(marker); at != std::string::npos) text = text.substr(at + marker.size());
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // Bits already written are never cleared; they move up and fall off the unsigned value,
        // and the 0xFF mask below hides them until then.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Two or three characters in the last group leave 4 or 2 spare bits, which are dropped. Six
    // spare bits mean a lone last character, as in a text of five, which cannot form a byte.
    if (out.empty() || bits >= 6) return std::nullopt;
    return out;
}

}  // namespace

std::string ready_file_text(const std::vector<mtproto::DcAddress>& dcs, const std::string& public_key_path,
                            int control_port, int mtproxy_port) {
    base::Json list = base::Json::array();
    for (const auto& a : dcs) list.push_back({{"id", a.dc_id}, {"host", a.host}, {"port", a.port}});
    base::Json j;
    j["dcs"] = std::move(list);
    j["rsa_public_key"] = public_key_path;
    j["control_port"] = control_port;
    if (mtproxy_port != 0) j["mtproxy_port"] = mtproxy_port;
    return base::dump_json(j);
}

ControlServer::ControlServer(FaultBoard& board)
    : board_(board), server_(std::make_unique<httplib::Server>()) {
    server_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
        base::Json body = base::parse_json(req.body);
        if (body.is_discarded()) return reply_json(res, base::Json{{"error", "body is not JSON"}}, 400);
        try {
            board_.add(fault_from_json(body));
        } catch (const std::exception& e) {
            return reply_json(res, base::Json{{"error", e.what()}}, 400);
        }
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
        reply_json(res, faults_json(board_));
    });
    server_->Delete("/faults", [this](const httplib::Request&, httplib::Response& res) {
        board_.clear();
        reply_json(res, base::Json{{"ok", true}});
    });
    server_->Get("/calls", [this](const httplib::Request&, httplib::Response& res) {
        reply_json(res, calls_json(board_));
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
            update = mtproto::tl::make(
                "updateShort", {{"update", update}, {"date", static_cast<std::int32_t>(now.count())}});
        } else if (update.type() != "Updates") {
            return reply_json(res, base::Json{{"error", "not an Update or Updates constructor"}}, 400);
        }
        std::size_t sent = push_(body.value("dc", 1), update);
        reply_json(res, base::Json{{"sent", sent}});
    });
    server_->Post("/messages", [this](const httplib::Request& req, httplib::Response& res) {
        base::Json body = base::parse_json(req.body);
        const bool shaped = body.is_object() && body.contains("user_id") &&
                            body["user_id"].is_number_integer() && body.contains("from_id") &&
                            body["from_id"].is_number_integer() && body.contains("texts") &&
                            body["texts"].is_array() &&
                            std::all_of(body["texts"].begin(), body["texts"].end(),
                                        [](const base::Json& t) { return t.is_string(); });
        if (!shaped) {
            return reply_json(
                res, base::Json{{"error", "expected {\"user_id\": N, \"from_id\": N, \"texts\": [...]}"}},
                400);
        }
        if (!messages_) return reply_json(res, base::Json{{"error", "no sandbox behind this port"}}, 400);
        try {
            std::size_t sent =
                messages_(body["user_id"].get<std::int64_t>(), body["from_id"].get<std::int64_t>(),
                          body["texts"].get<std::vector<std::string>>(), body.value("too_long", false));
            reply_json(res, base::Json{{"sent", sent}});
        } catch (const mtproto::RpcError& e) {
            reply_json(res, base::Json{{"error", e.name()}}, 400);
        }
    });
    server_->Post("/login_tokens/scan", [this](const httplib::Request& req, httplib::Response& res) {
        base::Json body = base::parse_json(req.body);
        if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
            !body.contains("user_id") || !body["user_id"].is_number_integer()) {
            return reply_json(res, base::Json{{"error", "expected {\"token\": \"...\", \"user_id\": N}"}},
                              400);
        }
        if (!scan_) return reply_json(res, base::Json{{"error", "no sandbox behind this port"}}, 400);
        auto token = login_token_bytes(body["token"].get<std::string>());
        if (!token) return reply_json(res, base::Json{{"error", "the token is not URL-safe Base64"}}, 400);
        try {
            std::size_t sent = scan_(*token, body["user_id"].get<std::int64_t>());
            reply_json(res, base::Json{{"ok", true}, {"sent", sent}});
        } catch (const mtproto::RpcError& e) {
            reply_json(res, base::Json{{"error", e.name()}}, 400);
        }
    });
    server_->Delete("/calls", [this](const httplib::Request&, httplib::Response& res) {
        board_.clear_calls();
        reply_json(res, base::Json{{"ok", true}});
    });
}

ControlServer::~ControlServer() {
    stop();
}

int ControlServer::start() {
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("control port: cannot bind 127.0.0.1");
    // The port is bound before the thread starts, so its number is known and a bind failure throws
    // in the caller, with no thread to clean up.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() does nothing to a server that is not listening yet, so
    // a stop right after start would leave the thread listening for ever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

void ControlServer::stop() {
    // The server must stop before the join, since the thread returns only once listening ends.
    // After a join the thread is no longer joinable, so the destructor may call this again after
    // an explicit stop().
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// The fault board's JSON forms live with the control port that speaks them, so
// that the rest of the sandbox compiles without the JSON library.

Fault fault_from_json(const base::Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    f.method = j.value("method", std::string("*"));
    std::string action = j.value("action", std::string("error"));
    if (action == "error") {
        f.action = Fault::Action::error;
    } else if (action == "no_answer") {
        f.action = Fault::Action::no_answer;
    } else if (action == "drop") {
        f.action = Fault::Action::drop;
    } else if (action == "transport_error") {
        f.action = Fault::Action::transport_error;
    } else if (action == "silence") {
        f.action = Fault::Action::silence;
    } else if (action == "corrupt") {
        f.action = Fault::Action::corrupt;
    } else {
        throw std::invalid_argument(
            "action must be error, no_answer, drop, transport_error, silence or corrupt");
    }
    f.error_name = j.value("error", std::string());
    if (f.action == Fault::Action::error) {
        if (f.error_name.empty()) throw std::invalid_argument("an error fault needs \"error\"");
        for (char c : f.error_name) {
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
                throw std::invalid_argument("error names are [A-Z0-9_]+");
            }
        }
    }
    if (f.action == Fault::Action::transport_error) {
        f.error_code = j.contains("code") ? j["code"].get<std::int32_t>() : -404;
        if (f.error_code >= 0) throw std::invalid_argument("a transport error code is negative");
    } else {
        f.error_code = j.contains("code") ? j["code"].get<std::int32_t>() : default_error_code(f.error_name);
    }
    f.after = j.value("after", 0);
    f.times = j.value("times", 1);
    f.dc = j.value("dc", 0);
    if (f.after < 0 || f.times < 0) throw std::invalid_argument("after and times must not be negative");
    return f;
}

base::Json calls_json(const FaultBoard& board) {
    base::Json out = base::Json::array();
    for (const auto& c : board.calls()) {
        base::Json j;
        j["seq"] = c.seq;
        j["dc"] = c.dc;
        j["method"] = c.method;
        j["user_id"] = c.user_id ? base::Json(*c.user_id) : base::Json(nullptr);
        j["outcome"] = c.outcome;
        out.push_back(std::move(j));
    }
    return out;
}

base::Json faults_json(const FaultBoard& board) {
    base::Json out = base::Json::array();
    for (const auto& f : board.faults()) {
        static const char* const names[] = {"error",           "no_answer", "drop",
                                            "transport_error", "silence",   "corrupt"};
        base::Json j;
        j["method"] = f.method;
        j["action"] = names[static_cast<int>(f.action)];
        if (f.action == Fault::Action::error || f.action == Fault::Action::transport_error) {
            j["error"] = f.error_name;
            j["code"] = f.error_code;
        }
        j["after"] = f.after;
        j["times"] = f.times;
        j["dc"] = f.dc;
        j["seen"] = f.seen;
        j["fired"] = f.fired;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace sandbox
