#include "faults.h"

#include <stdexcept>

namespace sandbox {

namespace {

// substr() clamps its length, so an s shorter than p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

}  // namespace

// The tests run from top to bottom and 400 is what remains. FLOOD_WAIT_7 gives 420 by its prefix,
// PHONE_MIGRATE_2 gives 303 because _MIGRATE_ may stand anywhere in the name, and AUTH_RESTART
// does not match AUTH_KEY_ and so gets as far as 500.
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

void FaultBoard::add(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
}

void FaultBoard::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Among the faults that are due, the one added first wins; the others still count the call, so
// their `after` runs down meanwhile. With after 2 and times 1, two calls bring seen to 2 and pass,
// the third brings it to 3, fires, and the fault is erased.
std::optional<Fault> FaultBoard::on_call(int dc, const std::string& method) {
    std::lock_guard lock(mutex_);
    std::optional<Fault> hit;
    for (auto it = faults_.begin(); it != faults_.end();) {
        Fault& f = *it;
        if ((f.method == "*" || f.method == method) && (f.dc == 0 || f.dc == dc)) {
            ++f.seen;
            if (!hit && f.seen > f.after) {
                ++f.fired;
                // The copy must be taken before the erase below, which destroys f.
                hit = f;
                // A fault with times 0 never gets to the erase and stays until clear().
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
    // Overwrites any seq the caller set. clear_calls() leaves the counter alone, so numbers keep
    // rising across a cleared log.
    r.seq = next_seq_++;
    calls_.push_back(std::move(r));
}

std::vector<CallRecord> FaultBoard::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Fault> FaultBoard::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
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

}  // namespace sandbox
