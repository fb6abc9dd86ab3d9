#pragma once

#include "testprocess.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTest>

namespace TestSupport {

// Another process (the sqlite3 shell) that holds an SQLite file locked in
// an exclusive transaction, as a tool or a backup does, until it is let go:
// the store's statements meet SQLite's busy wait and then its failure.
// A writer's lock (Writing) lets others read and holds up only their writes.
class HeldSqliteLock
{
public:
    enum Kind { Exclusive, Writing };
    explicit HeldSqliteLock(const QString &path, Kind kind = Exclusive)
    {
        m_shell.start(QStringLiteral("sqlite3"), {path});
        // The shell goes on past a failed statement: a BEGIN that met the
        // store's own transaction (busy on a loaded machine) would still
        // say "held", holding nothing. It waits that transaction out, and
        // stops at a failure, so that held() tells the truth.
        m_shell.write(".bail on\n.timeout 30000\n");
        m_shell.write(kind == Exclusive ? "BEGIN EXCLUSIVE;\nSELECT 'held';\n" : "BEGIN IMMEDIATE;\nSELECT 'held';\n");
        (void)QTest::qWaitFor([this] {
            m_shell.waitForReadyRead(50);
            m_output += m_shell.readAllStandardOutput();
            return held() || m_shell.state() == QProcess::NotRunning;
        }, TestProcess::WaitMs);
    }
    ~HeldSqliteLock() { letGo(); }
    HeldSqliteLock(const HeldSqliteLock &) = delete;
    HeldSqliteLock &operator=(const HeldSqliteLock &) = delete;

    bool held() const { return m_output.contains("held"); }
    void letGo()
    {
        if (m_shell.state() == QProcess::NotRunning)
            return;
        m_shell.write("COMMIT;\n.quit\n");
        m_shell.closeWriteChannel();
        if (!m_shell.waitForFinished(TestProcess::WaitMs)) {
            m_shell.kill();
            m_shell.waitForFinished(TestProcess::WaitMs);
        }
    }

private:
    TestProcess m_shell;
    QByteArray m_output;
};

} // namespace TestSupport
