/*
 * Ties each child to the thread that started it: the constructor installs a hook that runs between
 * fork and exec, and a modifier set later is wrapped in that same hook.
 */
#include "testprocess.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

TestProcess::TestProcess(QObject *parent)
    : QProcess(parent)
{
    setChildProcessModifier({});
}

void TestProcess::setChildProcessModifier(const std::function<void()> &modifier)
{
    // Taken before the fork, so that the child can tell its starter from a process that has since
    // adopted it.
    const pid_t test = ::getpid();
    QProcess::setChildProcessModifier([test, modifier] {
        if (!endWithParent(test))
            ::_exit(127);
        if (modifier)
            modifier();
    });
}

bool TestProcess::waitForEnd(int timeoutMs)
{
    // Also true for a process that was never started.
    return state() == NotRunning || waitForFinished(timeoutMs);
}

int TestProcess::execute(const QString &program, const QStringList &arguments)
{
    TestProcess process;
    process.setProcessChannelMode(ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.error() == FailedToStart)
        return -2;
    return process.exitStatus() == NormalExit ? process.exitCode() : -1;
}

bool TestProcess::endWithParent(pid_t parent)
{
    // The parent may have ended between the fork and the prctl: then the
    // signal never comes.
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}
