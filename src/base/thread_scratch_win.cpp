#include "base/thread_scratch.h"

#include <windows.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace base::detail {
namespace {

using ExitList = std::vector<std::pair<void*, void (*)(void*)>>;

// A fiber-local slot's callback gets the slot's value when the thread ends,
// without touching the emulated thread_local storage, which may be gone by
// then.
void WINAPI run_exit_list(void* value) {
    auto* list = static_cast<ExitList*>(value);
    if (list == nullptr) return;
    while (!list->empty()) {
        const auto [object, destroy] = list->back();
        list->pop_back();
        destroy(object);
    }
    delete list;
}

DWORD exit_slot() {
    static const DWORD slot = [] {
        const DWORD s = FlsAlloc(&run_exit_list);
        // Without a slot nothing could be destroyed at the thread's end.
        if (s == FLS_OUT_OF_INDEXES) std::abort();
        return s;
    }();
    return slot;
}

}  // namespace

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
    const DWORD slot = exit_slot();
    auto* list = static_cast<ExitList*>(FlsGetValue(slot));
    if (list == nullptr) {
        list = new ExitList();
        FlsSetValue(slot, list);
    }
    list->emplace_back(object, destroy);
}

}  // namespace base::detail
