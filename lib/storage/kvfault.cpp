#include "kvfault.h"

#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace {

thread_local KvFault::Guard *innermost = nullptr;
struct sigaction busBefore{};
struct sigaction segvBefore{};
long pageSize = 4096;

// A fault the kernel raised at an access: a signal sent by kill(),
// sigqueue() or tgkill() has an si_code of zero or less (SI_USER, SI_QUEUE,
// SI_TKILL), and its si_addr is no address at all.
bool raisedByAccess(int signal, const siginfo_t *info)
{
    if (!info || info->si_code <= 0)
        return false;
    if (signal != SIGBUS)
        return true;
    // Not BUS_ADRALN (a misaligned access is no page of a file) nor
    // BUS_MCEERR_AO (a memory error found in the background, at no access).
    return info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR || info->si_code == BUS_MCEERR_AR;
}

void toHandlerBefore(int signal, siginfo_t *info, void *context, bool fault)
{
    const struct sigaction &before = signal == SIGBUS ? busBefore : segvBefore;
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    if (before.sa_handler == SIG_IGN && !fault)
        return;
    // The default action: a fault meets it when the access runs again; a
    // signal that was sent is raised again, and is let in once this handler
    // returns.
    ::signal(signal, SIG_DFL);
    if (!fault)
        ::raise(signal);
}

[[noreturn]] void jumpOut(KvFault::Guard *guard, int signal)
{
    if (guard->faulted)
        guard->faulted->store(true);
    innermost = guard->outer;
    if (signal != 0) {
        // The jump keeps the signal mask (sigsetjmp without it, which would
        // cost a system call at every guarded call): the signal is let in
        // again here.
        sigset_t caught;
        sigemptyset(&caught);
        sigaddset(&caught, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
    }
    siglongjmp(guard->jump, 1);
}

void onFault(int signal, siginfo_t *info, void *context)
{
    KvFault::Guard *guard = innermost;
    const bool fault = raisedByAccess(signal, info);
    // Only a fault of the guard's own map says that map is cut short; a
    // walk over pages that may point anywhere takes any fault for damage.
    const bool ours = guard && fault
        && (guard->mode == KvFault::Mode::JumpOnAny
            || (signal == SIGBUS && (!guard->map || guard->map->holds(info->si_addr))));
    if (ours) {
        if (guard->mode != KvFault::Mode::Zero)
            jumpOut(guard, signal);
        // A page past the end of the file: from now on a page of zeros in
        // its place, and the access runs again on it. The map is marked
        // first: another thread that reads the page once the zeros are in
        // place faults no more, and must find the mark when it looks.
        if (guard->faulted)
            guard->faulted->store(true);
        void *page = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(info->si_addr) & ~std::uintptr_t(pageSize - 1));
        if (::mmap(page, size_t(pageSize), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
    }
    toHandlerBefore(signal, info, context, fault);
}

void install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pageSize = ::sysconf(_SC_PAGESIZE);
        struct sigaction action{};
        action.sa_sigaction = onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &busBefore);
        ::sigaction(SIGSEGV, &action, &segvBefore);
    });
}

} // namespace

void KvFault::enter(Guard *guard)
{
    install();
    guard->outer = innermost;
    innermost = guard;
}

void KvFault::leave(Guard *guard)
{
    if (innermost == guard)
        innermost = guard->outer;
}

void KvFault::onAssert(MDB_env *, const char *)
{
    // Returning ends the process (LMDB aborts).
    if (Guard *guard = innermost; guard && guard->mode != Mode::Zero)
        jumpOut(guard, 0);
}
