// std::thread constructions that throw std::bad_alloc on demand, as when the new thread's state
// cannot be allocated. Linked into a test program, this definition of the runtime's thread start
// takes the place of the shared library's, which it calls when no fault is armed.

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include "testing/thread_fault/thread_fault.h"

namespace {

std::atomic<int> pendingStates{0};

bool TakeStateFault() {
    for (int count = pendingStates.load(); count > 0;) {
        if (pendingStates.compare_exchange_weak(count, count - 1)) return true;
    }
    return false;
}

}  // namespace

namespace zelko::testing {

void FailNextThreadStates(int count) { pendingStates = count > 0 ? count : 0; }

}  // namespace zelko::testing

namespace std {

void thread::_M_start_thread(unique_ptr<_State> state, void (*depend)()) {
    // The state is freed with `state` as the throw leaves, as the runtime's own failure frees it.
    if (TakeStateFault()) throw std::bad_alloc();
    using Start = void (*)(thread*, unique_ptr<_State>, void (*)());
    static const auto real = reinterpret_cast<Start>(dlsym(
        RTLD_NEXT, "_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE"));
    real(this, std::move(state), depend);
}

}  // namespace std
