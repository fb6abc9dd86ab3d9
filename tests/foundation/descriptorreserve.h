#pragma once

#include "platform/descriptors.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>

#include <sys/resource.h>

namespace DescriptorReserve {

inline int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Clients by the dozen, in a child process started by the caller, at a
// descriptor limit that leaves room for a few connections above the reserve:
// the server takes only as many as keep the reserve free, a new thread still
// finds its wake-up pipe, and as clients go the waiting ones are served. The
// child prints "connected" after the first line it reads and the number of
// answered clients after the second.
inline void expectKept(QProcess &clients, int clientCount, const std::function<int()> &connectionCount)
{
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + Platform::DescriptorReserve + 10);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Only \\d+ file descriptors are free and 128 are kept"));
    // The server says when it stops at its reserve.
    static std::atomic<int> reserveLines;
    static QtMessageHandler previous;
    reserveLines = 0;
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (text.startsWith(QLatin1String("Only ")) && text.contains(QLatin1String("file descriptors are free and")))
            ++reserveLines;
        previous(type, context, text);
    });
    clients.write("go\n");
    const bool connected = QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 30000);
    const QByteArray line = clients.readLine().trimmed();
    // Served what fits, the rest wait in the backlog.
    const bool someServed = QTest::qWaitFor([&] { return connectionCount() > 0; }, 10000);
    const bool reserveReached = QTest::qWaitFor([] { return reserveLines > 0; }, 30000);
    qInstallMessageHandler(previous);
    const int served = connectionCount();
    const long free = Platform::freeDescriptors();
    QThread thread;
    thread.start();
    const bool threadRuns = thread.isRunning();
    thread.quit();
    thread.wait();

    clients.write("read\n");
    const bool done = QTest::qWaitFor([&] { return clients.canReadLine() || clients.state() != QProcess::Running; }, 60000);
    // Restored before any check can end the case.
    setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY(connected);
    QCOMPARE(line, QByteArray("connected"));
    QVERIFY(someServed);
    QVERIFY(reserveReached);
    QVERIFY2(served < clientCount, qPrintable(QString::number(served)));
    QVERIFY2(free >= Platform::DescriptorReserve, qPrintable(QString::number(free)));
    QVERIFY(threadRuns);
    QVERIFY(done);
    QCOMPARE(clients.readLine().trimmed(), QByteArray::number(clientCount));
    QVERIFY(clients.state() == QProcess::NotRunning || clients.waitForFinished(TestProcess::WaitMs));
}

} // namespace DescriptorReserve
