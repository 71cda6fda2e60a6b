// Objects kept with the calling thread and destroyed when it ends: scratch
// buffers that hot paths reuse from call to call.
//
// Why not a plain thread_local: with MinGW's GCC a thread_local is emulated,
// and when a thread ends the emulation frees the variable's storage before
// the thread's C++ destructors run, so a destructor works on freed (often
// already reused) memory; a buffer's destructor then frees garbage or calls
// through a stale pointer. Here the object lives on the heap, the thread_local
// holds only its address (nothing to destroy), and the thread's end destroys
// the object (thread_scratch_posix.cpp, thread_scratch_win.cpp).
//
// A thread_local whose type has a destructor goes through this helper; one
// without (a pointer, a number, a random engine) may stay as it is.
#pragma once

#include <memory>

namespace base {

namespace detail {

// Calls destroy(object) when the calling thread ends, after the objects
// registered later on it.
void destroy_at_thread_exit(void* object, void (*destroy)(void*));

}  // namespace detail

// The calling thread's T of this call site, value-initialised on first use.
// `Site` tells call sites apart: pass a lambda written there, `[] {}`.
template <class T, class Site>
T& thread_scratch(Site) {
    thread_local T* object = nullptr;
    if (object == nullptr) {
        auto owned = std::make_unique<T>();
        detail::destroy_at_thread_exit(owned.get(), [](void* p) { delete static_cast<T*>(p); });
        object = owned.release();
    }
    return *object;
}

}  // namespace base
