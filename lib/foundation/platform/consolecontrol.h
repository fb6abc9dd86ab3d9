#pragma once

#include <functional>

// Console control events as the programs know them, delivered from the
// process's termination signals: SIGINT is Ctrl+C, SIGQUIT Ctrl+Break,
// SIGHUP and (outside service mode) SIGTERM the closing of the console.
namespace Platform {

enum class ConsoleEvent : int {
    CtrlC = 0,
    CtrlBreak = 1,
    Close = 2,
    Logoff = 5,
    Shutdown = 6,
};

// Returns true when the event is fully handled; false lets the handlers
// registered before it run as well.
using ConsoleHandler = std::function<bool(ConsoleEvent)>;

// Adds a handler; the newest runs first. Handlers run on a reader thread of
// their own, never inside the signal handler. The first signal of a kind
// starts an orderly shutdown; a second one of the same kind ends the
// process at once. Handlers are never removed.
void addConsoleControlHandler(ConsoleHandler handler);

// Catches the signals from now on, before any handler exists: main calls it
// first, so that a signal during start-up is kept and handed to the first
// handler added, and the program still stops in order.
void installConsoleControl();

// In service mode SIGTERM is the service manager's stop control and is left
// to the service layer. Defaults to on when NOTIFY_SOCKET is set.
void setServiceMode(bool serviceMode);
bool serviceMode();

} // namespace Platform
