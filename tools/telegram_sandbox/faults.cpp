#include "faults.h"

#include "base/json.h"

#include <stdexcept>

namespace sandbox {

namespace {

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

}  // namespace

std::int32_t default_error_code(std::string_view name) {
    if (starts_with(name, "FLOOD_") || starts_with(name, "SLOWMODE_WAIT_")) return 420;
    if (name.find("_MIGRATE_") != std::string_view::npos) return 303;
    if (starts_with(name, "AUTH_KEY_") || starts_with(name, "SESSION_") || name == "USER_DEACTIVATED")
        return 401;
    if (name == "CHANNEL_PRIVATE") return 406;
    if (name == "CHANNEL_PUBLIC_GROUP_NA" || name == "PREMIUM_ACCOUNT_REQUIRED") return 403;
    if (name == "AUTH_RESTART" || name == "RPC_CALL_FAIL" || name == "WORKER_BUSY_TOO_LONG_RETRY") return 500;
    return 400;
}

Fault Fault::from_json(const base::Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    f.method = j.value("method", std::string("*"));
    std::string action = j.value("action", std::string("error"));
    if (action == "error") {
        f.action = Action::error;
    } else if (action == "no_answer") {
        f.action = Action::no_answer;
    } else if (action == "drop") {
        f.action = Action::drop;
    } else if (action == "transport_error") {
        f.action = Action::transport_error;
    } else if (action == "silence") {
        f.action = Action::silence;
    } else if (action == "corrupt") {
        f.action = Action::corrupt;
    } else {
        throw std::invalid_argument(
            "action must be error, no_answer, drop, transport_error, silence or corrupt");
    }
    f.error_name = j.value("error", std::string());
    if (f.action == Action::error) {
        if (f.error_name.empty()) throw std::invalid_argument("an error fault needs \"error\"");
        for (char c : f.error_name) {
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
                throw std::invalid_argument("error names are [A-Z0-9_]+");
            }
        }
    }
    if (f.action == Action::transport_error) {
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

void FaultBoard::add(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
}

void FaultBoard::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> FaultBoard::on_call(int dc, const std::string& method) {
    std::lock_guard lock(mutex_);
    std::optional<Fault> hit;
    for (auto it = faults_.begin(); it != faults_.end();) {
        Fault& f = *it;
        if ((f.method == "*" || f.method == method) && (f.dc == 0 || f.dc == dc)) {
            ++f.seen;
            if (!hit && f.seen > f.after) {
                ++f.fired;
                hit = f;
                if (f.times != 0 && f.fired >= f.times) {
                    it = faults_.erase(it);
                    continue;
                }
            }
        }
        ++it;
    }
    return hit;
}

void FaultBoard::record(CallRecord r) {
    std::lock_guard lock(mutex_);
    r.seq = next_seq_++;
    calls_.push_back(std::move(r));
}

std::vector<CallRecord> FaultBoard::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FaultBoard::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    salt_bounces_ = 0;
}

void FaultBoard::count_salt_bounces(int n) {
    std::lock_guard lock(mutex_);
    salt_bounces_ += n;
}

int FaultBoard::salt_bounces() const {
    std::lock_guard lock(mutex_);
    return salt_bounces_;
}

base::Json FaultBoard::calls_json() const {
    std::lock_guard lock(mutex_);
    base::Json out = base::Json::array();
    for (const auto& c : calls_) {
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

base::Json FaultBoard::faults_json() const {
    std::lock_guard lock(mutex_);
    base::Json out = base::Json::array();
    for (const auto& f : faults_) {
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
