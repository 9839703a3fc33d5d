#include "platform/crash_filter.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>

namespace zelko::platform {

namespace {

std::atomic<UnhandledExceptionFilter> g_filter{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A fault within 64 KiB of the faulting thread's stack pointer: its stack ran into the guard below
// it. Read from the fault's own context, as the handler may call nothing that reads files or
// allocates (the thread's attributes would, for the main thread).
bool IsStackOverflow(const siginfo_t* info, void* context) {
#if defined(__x86_64__)
    if (info == nullptr || info->si_code <= 0 || context == nullptr) return false;
    const auto sp = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    constexpr uintptr_t kMargin = 65536;
    return address + kMargin >= sp && address < sp + kMargin;
#else
    (void)info;
    (void)context;
    return false;
#endif
}

void OnFatalSignal(int signo, siginfo_t* info, void* context) {
    ExceptionRecord record;
    record.ExceptionFlags = kExceptionNoncontinuable;
    record.ExceptionAddress = info != nullptr ? info->si_addr : nullptr;
    switch (signo) {
        case SIGSEGV:
        case SIGBUS:
            if (signo == SIGSEGV && IsStackOverflow(info, context)) {
                record.ExceptionCode = kExceptionStackOverflow;
                break;
            }
            record.ExceptionCode = kExceptionAccessViolation;
            record.NumberParameters = 2;
#if defined(__x86_64__)
            if (context != nullptr) {
                auto* uc = static_cast<ucontext_t*>(context);
                record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
            }
#endif
            record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(info->si_addr);
            break;
        case SIGFPE:
            record.ExceptionCode = (info != nullptr && (info->si_code == FPE_FLTDIV))
                                       ? kExceptionFloatDivideByZero
                                       : kExceptionIntegerDivideByZero;
            break;
        case SIGILL:
            record.ExceptionCode = kExceptionIllegalInstruction;
            break;
        default:
            record.ExceptionCode = kExceptionFatalAppExit;
            break;
    }
    ExceptionPointers pointers{&record, context};
    if (auto filter = g_filter.load()) filter(&pointers);
    // The default action, raised again: the process ends here, whether the fault repeats or the
    // signal was sent. SA_RESETHAND restored it already; said again for a filter that changed it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signo, &default_action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signo);
    // Not reached; a fault returned to repeats under the default action.
}

}  // namespace

UnhandledExceptionFilter SetUnhandledExceptionFilter(UnhandledExceptionFilter filter) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        // Room for the handler when the fault is a stack overflow of the installing thread. Mapped
        // rather than static: whoever tears the thread down (a sanitizer's runtime does) may unmap it.
        constexpr size_t kAlternateStackSize = 64 * 1024;
        void* alternate_stack = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (alternate_stack != MAP_FAILED) {
            stack_t ss{};
            ss.ss_sp = alternate_stack;
            ss.ss_size = kAlternateStackSize;
            ::sigaltstack(&ss, nullptr);
        }
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
    }
    return g_filter.exchange(filter);
}

}  // namespace zelko::platform
