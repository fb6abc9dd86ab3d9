#pragma once

#include <QProcess>
#include <QStringList>

#include <functional>

#include <sys/types.h>

// A child process of a test that ends with the test: the kernel kills it
// (SIGKILL) once the thread that started it is gone, however the test ends (a
// failed check, an abort of the sanitizers, CTest's time-out), so that no
// program, simulator or peer of a failed test runs on beside the tests after
// it. Every process a test starts is one of these.
class TestProcess : public QProcess
{
public:
    explicit TestProcess(QObject *parent = nullptr);

    // How long a test waits for what a process of its own does (its start,
    // a line, a socket, a message, its end): a sanitizer build on a loaded
    // machine takes seconds where an idle one takes milliseconds, and a wait
    // that sees its event ends at once.
    static constexpr int WaitMs = 60000;

    // Also runs modifier in the child, after what ties it to the test (the
    // QProcess call would replace that). Only async-signal-safe calls.
    void setChildProcessModifier(const std::function<void()> &modifier);

    // Waits for the end, true once it has come. Unlike waitForFinished(),
    // also true for a process that had ended, and been seen to end, by an
    // event loop run before the call (a wait for its output, say).
    bool waitForEnd(int timeoutMs = WaitMs);

    // QProcess::execute() with a child that ends with the test: its exit
    // code, -1 when it crashed, -2 when it could not start.
    static int execute(const QString &program, const QStringList &arguments);

    // In a child that parent has just forked: the kernel kills it once
    // parent's thread ends. False when parent has ended already (the child
    // then belongs to another process and must end itself). Only
    // async-signal-safe calls.
    static bool endWithParent(pid_t parent);
};
