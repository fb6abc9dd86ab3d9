/*
 * Turns termination signals into console events that run on an ordinary thread. The signal handler
 * writes the signal number as one byte into a pipe; a detached thread reads it and calls the
 * registered handlers. A mutex guards the shared state, but the signal handler never takes it and
 * touches just the pipe and g_seen. The pipe and its reader must exist before a signal is caught.
 */
#include "consolecontrol.h"

#include <QList>
#include <QtGlobal>

#include <csignal>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Never freed: the reader thread may still run while the process exits.
struct ControlState
{
    std::mutex mutex;
    QList<Platform::ConsoleHandler> handlers;
    // Signals that came while no handler was there, delivered again once
    // the first one is added.
    QList<unsigned char> early;
    bool installed = false;
    bool serviceMode = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
};

ControlState &controlState()
{
    static ControlState *state = new ControlState;
    return *state;
}

// Index 0 is the reader's end, index 1 the signal handler's. Plain globals, because the handler
// may not lock or allocate.
int g_pipe[2] = {-1, -1};
// Indexed by signal number and never cleared, so a repeated signal counts as the second one
// however late it comes.
volatile sig_atomic_t g_seen[NSIG] = {};

extern "C" void onTerminationSignal(int signalNumber)
{
    // The handler can interrupt code that is about to look at errno, so the value is put back on
    // each way out.
    const int savedErrno = errno;
    if (g_seen[signalNumber]) {
        // The orderly shutdown is under way and the user insists.
        signal(signalNumber, SIG_DFL);
        // The signal is blocked while its own handler runs, so the default action strikes when the
        // handler returns.
        raise(signalNumber);
        errno = savedErrno;
        return;
    }
    g_seen[signalNumber] = 1;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void catchSignal(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Lets many interrupted system calls resume instead of failing with EINTR elsewhere in the
    // program.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

Platform::ConsoleEvent eventFor(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return Platform::ConsoleEvent::CtrlC;
    case SIGQUIT:
        return Platform::ConsoleEvent::CtrlBreak;
    default:
        return Platform::ConsoleEvent::Close;
    }
}

void dispatch(int signalNumber)
{
    QList<Platform::ConsoleHandler> handlers;
    {
        // The empty check and the append to early share one lock, so a handler added at that
        // moment cannot miss the signal. The handlers run on a copy after unlocking, because one
        // that calls back into this interface would otherwise deadlock on the mutex.
        std::lock_guard<std::mutex> lock(controlState().mutex);
        handlers = controlState().handlers;
        if (handlers.isEmpty()) {
            controlState().early.append(static_cast<unsigned char>(signalNumber));
            return;
        }
    }
    const Platform::ConsoleEvent event = eventFor(signalNumber);
    for (auto it = handlers.crbegin(); it != handlers.crend(); ++it) {
        if ((*it)(event))
            break;
    }
}

void readSignals()
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = read(g_pipe[0], &byte, 1);
        if (n == 1)
            dispatch(byte);
        else if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

// The caller holds the mutex.
void installLocked(ControlState &state)
{
    if (state.installed)
        return;
    // On failure installed stays false, so the next call tries again.
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
        qWarning("Cannot create the signal pipe: console control events are not handled");
        return;
    }
    // The signal handler must never block on a full pipe.
    fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(readSignals).detach();
    state.installed = true;
    catchSignal(SIGINT);
    catchSignal(SIGQUIT);
    catchSignal(SIGHUP);
    if (!state.serviceMode)
        catchSignal(SIGTERM);
}

} // namespace

void Platform::addConsoleControlHandler(ConsoleHandler handler)
{
    ControlState &state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Appended before the early signals are written back: the reader has to wait for the mutex and
    // then finds a handler, so it does not store them as early again.
    state.handlers.append(std::move(handler));
    installLocked(state);
    // Handed to the reader thread again, where handlers always run.
    for (const unsigned char byte : std::as_const(state.early)) {
        if (write(g_pipe[1], &byte, 1) != 1)
            qWarning("Cannot pass on a signal that came during start-up");
    }
    state.early.clear();
}

void Platform::installConsoleControl()
{
    ControlState &state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    installLocked(state);
}

void Platform::setServiceMode(bool serviceMode)
{
    ControlState &state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.serviceMode = serviceMode;
    // Before installation recording the mode is enough, as installLocked() reads it when it
    // decides about SIGTERM.
    if (!state.installed)
        return;
    if (serviceMode)
        signal(SIGTERM, SIG_DFL);
    else
        catchSignal(SIGTERM);
}

bool Platform::serviceMode()
{
    ControlState &state = controlState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.serviceMode;
}
