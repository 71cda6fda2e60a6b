#include "base/thread_scratch.h"

#include <utility>
#include <vector>

namespace base::detail {
namespace {

// glibc runs a thread_local's destructor while its storage is still the
// thread's, so the list itself may be one.
struct ExitList {
    std::vector<std::pair<void*, void (*)(void*)>> entries;
    ~ExitList() {
        while (!entries.empty()) {
            const auto [object, destroy] = entries.back();
            entries.pop_back();
            destroy(object);
        }
    }
};

}  // namespace

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
    thread_local ExitList list;
    list.entries.emplace_back(object, destroy);
}

}  // namespace base::detail
