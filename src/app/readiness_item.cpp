/*
 * Turns a readiness line into a JSON object, one key per field.
 */
#include "app/readiness_item.h"

#include "base/json.h"
namespace app {

base::Json ReadinessItem::to_json() const {
    return base::Json{{"name", name}, {"ok", ok}, {"required", required}, {"text", text}};
}

}  // namespace app
