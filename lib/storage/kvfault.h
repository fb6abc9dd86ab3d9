#pragma once

#include <atomic>
#include <csetjmp>

#include <lmdb.h>

// Faults of the key/value engine's maps. LMDB reads its file through a map:
// a page of a file cut short, or damaged so that LMDB reaches past its end,
// is a SIGBUS at the read instead of an error. While this thread runs
// engine code on a map under a guard, such a fault is caught here: the
// guard's flag is set and
//   Jump: the guarded call (LMDB's own, plain C frames only) ends at once,
//         as if it had returned (guarded() answers its fault code);
//   Zero: the faulting page reads zeros from then on and the code goes on
//         (our own code reading a value out of the map, which may hold C++
//         objects: nothing is skipped). What it read is worthless: the flag
//         tells the caller to drop it. The flag is set before the page of
//         zeros is in place, so a thread that read zeros there without a
//         fault of its own finds the flag set once it looks after its read.
// Either way the map and everything LMDB holds on it is never used again.
// Only a fault the kernel raised at an access (not a signal another process
// or thread sent) at an address in the guard's map counts; any other, and a
// fault outside a guard, goes to the handler that was there before (the
// default one ends the process).
namespace KvFault {

// The addresses of a store's map: what a guard over it answers for.
struct Region
{
    const char *begin = nullptr;
    size_t length = 0;

    bool holds(const void *address) const
    {
        const char *at = static_cast<const char *>(address);
        return at >= begin && size_t(at - begin) < length;
    }
};

enum class Mode {
    Jump,
    Zero,
    // Jump on any SIGBUS or SIGSEGV: a walk over pages that may point
    // anywhere (KvFileCheck).
    JumpOnAny,
};

struct Guard
{
    Mode mode = Mode::Jump;
    std::atomic<bool> *faulted = nullptr; // set at a fault; may be null
    // The map whose faults it catches; null: any address (a map this process
    // could not find, or the walk of JumpOnAny).
    const Region *map = nullptr;
    Guard *outer = nullptr;
    sigjmp_buf jump;
};

// Installs the handler (once per process) and makes guard this thread's
// innermost.
void enter(Guard *guard);
// Leaves the innermost guard (the handler leaves a Jump guard itself).
void leave(Guard *guard);

// Runs call() (an LMDB call: no object with a destructor may live in the
// frames a jump leaves) under a Jump guard; FaultCode when it faulted.
template <int FaultCode, typename Call>
int guarded(std::atomic<bool> *faulted, const Region *map, Call call)
{
    Guard guard;
    guard.mode = Mode::Jump;
    guard.faulted = faulted;
    guard.map = map;
    if (sigsetjmp(guard.jump, 0) != 0)
        return FaultCode; // the handler left the guard and unblocked the signal
    enter(&guard);
    const int rc = call();
    leave(&guard);
    return rc;
}

// A Zero guard for as long as it lives.
class Reading
{
public:
    Reading(std::atomic<bool> *faulted, const Region *map)
    {
        m_guard.mode = Mode::Zero;
        m_guard.faulted = faulted;
        m_guard.map = map;
        enter(&m_guard);
    }
    ~Reading() { leave(&m_guard); }
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;

private:
    Guard m_guard;
};

// LMDB's own checks end the process (abort()) unless this returns into a
// Jump guard: the callback for mdb_env_set_assert().
void onAssert(MDB_env *env, const char *message);

} // namespace KvFault
