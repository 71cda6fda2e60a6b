#include "store/lead_views_detail.h"

#include "base/json.h"
namespace store {

using namespace detail;

namespace {

std::optional<std::int64_t> json_int(const base::Json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

// An absent value becomes an explicit null, so its key stays in the object.
base::Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}
base::Json opt_json(const std::optional<std::string>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}

// Shared by the list item and the card: a key renamed here changes in both.
void put_lead_keys(base::Json& j, const LeadItem& it) {
    j["id"] = it.id;
    j["name"] = it.name;
    j["username"] = it.username;
    j["state"] = it.state;
    j["stateLabel"] = it.stateLabel;
    j["quality"] = it.quality;
    j["qualityLabel"] = it.qualityLabel;
    j["score"] = opt_json(it.score);
    j["reason"] = it.reason;
    j["message"] = it.message;
    j["source"] = it.source;
    j["sourceLabel"] = it.sourceLabel;
    j["foundAt"] = it.foundAt;
    j["runId"] = opt_json(it.runId);
}

void put_run_keys(base::Json& j, const RunItem& r) {
    j["id"] = r.id;
    j["name"] = r.name;
    j["status"] = r.status;
    j["statusLabel"] = r.statusLabel;
    j["startedAt"] = opt_json(r.startedAt);
    j["finishedAt"] = opt_json(r.finishedAt);
    j["keywords"] = r.keywords;
    j["sourcesFound"] = r.sourcesFound;
    j["found"] = r.found;
    j["checked"] = r.checked;
    j["qualified"] = r.qualified;
    j["error"] = r.error;
}

}  // namespace

LeadFilters LeadFilters::from_json(const base::Json& j) {
    LeadFilters f;
    if (!j.is_object()) return f;
    auto text = [&](const char* key, std::string& out) {
        const auto it = j.find(key);
        if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    if (const auto it = j.find("runId"); it != j.end()) f.runId = json_int(*it);
    text("scope", f.scope);
    text("quality", f.quality);
    text("source", f.source);
    text("contact", f.contact);
    text("date", f.date);
    text("personStatus", f.personStatus);
    return f;
}

base::Json LeadItem::to_json() const {
    base::Json j = base::Json::object();
    put_lead_keys(j, *this);
    return j;
}

base::Json LeadCard::to_json() const {
    base::Json j = base::Json::object();
    put_lead_keys(j, *this);
    j["fullMessage"] = fullMessage;
    j["aiReasoning"] = aiReasoning;
    j["context"] = context;
    return j;
}

base::Json LeadPage::to_json() const {
    base::Json items_json = base::Json::array();
    for (const auto& it : items) items_json.push_back(it.to_json());
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    return base::Json{{"total", total}, {"items", std::move(items_json)}};
}

base::Json RunItem::to_json() const {
    base::Json j = base::Json::object();
    put_run_keys(j, *this);
    return j;
}

base::Json HistoryRunItem::to_json() const {
    base::Json j = base::Json::object();
    put_run_keys(j, *this);
    j["shown"] = shown;
    j["duration"] = duration;
    j["title"] = title;
    return j;
}

base::Json Summary::to_json() const {
    base::Json j = base::Json::object();
    j["found"] = found;
    j["checked"] = checked;
    j["qualified"] = qualified;
    j["shown"] = shown;
    // These counts have the same names as the top-level ones; the nesting under "all" is what
    // keeps the two sets apart.
    j["all"] = base::Json{{"found", all.found}, {"checked", all.checked}, {"qualified", all.qualified}};
    j["lastRun"] = lastRun ? lastRun->to_json() : base::Json(nullptr);
    return j;
}

}  // namespace store
