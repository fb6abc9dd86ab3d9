#pragma once

#include "testprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// The real ZorvexNotifier as a child process with its own PROGRAMDATA (log
// files) and, unless given, its own temporary and runtime directories.
// Notifiers that must meet share the runtime directory (their own socket);
// the connector's socket is found in the test's socket folder (ZVXSOCKETDIR).
class NotifierProcess
{
public:
    explicit NotifierProcess(const QString &runtimeDir = QString(), const QString &tmpDir = QString())
        : m_runtimeDir(runtimeDir.isEmpty() ? m_scratch.filePath(QStringLiteral("run")) : runtimeDir)
        , m_tmpDir(tmpDir.isEmpty() ? m_scratch.filePath(QStringLiteral("tmp")) : tmpDir)
    {
        QDir().mkpath(m_tmpDir);
        QDir().mkpath(programData());
        if (runtimeDir.isEmpty()) {
            QDir().mkpath(m_runtimeDir);
            QFile::setPermissions(m_runtimeDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_tmpDir);
        env.insert(QStringLiteral("PROGRAMDATA"), programData());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        for (const char *name : {"TP_PD", "JOURNAL_STREAM", "NOTIFY_SOCKET"})
            env.remove(QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
    }
    ~NotifierProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void setEnvironment(const QString &name, const QString &value)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert(name, value);
        m_process.setProcessEnvironment(env);
    }
    void unsetEnvironment(const QString &name)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.remove(name);
        m_process.setProcessEnvironment(env);
    }

    QString runtimeDir() const { return m_runtimeDir; }
    QString tmpDir() const { return m_tmpDir; }
    QString programData() const { return m_scratch.filePath(QStringLiteral("programdata")); }
    QString configurationDir() const { return programData() + QStringLiteral("/Kalvo/Zorvex"); }
    TestProcess &process() { return m_process; }

    // program: empty for the notifier itself, or a wrapper that runs it
    // (the notifier's path is then appended to wrapperArguments).
    bool start(const QStringList &arguments = {QStringLiteral("-s")}, const QString &wrapper = QString(),
               const QStringList &wrapperArguments = {})
    {
        const QString notifier = TestSupport::programPath(QStringLiteral("ZorvexNotifier"));
        if (wrapper.isEmpty())
            m_process.start(notifier, arguments);
        else
            m_process.start(wrapper, wrapperArguments + QStringList{notifier} + arguments);
        return m_process.waitForStarted(TestProcess::WaitMs);
    }
    // Up once it has set up its tray (the first lines of its log).
    bool waitUntilRunning(int timeoutMs = TestProcess::WaitMs)
    {
        return QTest::qWaitFor([&] { return logText().contains(QLatin1String("Login url:")); }, timeoutMs);
    }
    // Only to a running process: the id of an ended one is 0, and kill(0)
    // would reach the whole process group, the test runner with it.
    void signal(int signalNumber)
    {
        if (const qint64 pid = m_process.processId(); pid > 0)
            ::kill(pid_t(pid), signalNumber);
    }
    bool waitForExit(int timeoutMs = TestProcess::WaitMs)
    {
        return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    QString logText() const
    {
        QString text;
        const QStringList files =
            QDir(configurationDir()).entryList({QStringLiteral("log_ZorvexNotifier_*.txt")}, QDir::Files, QDir::Name);
        for (const QString &file : files)
            text += TestSupport::readTextFile(configurationDir() + QLatin1Char('/') + file);
        return text;
    }
    bool waitForLog(const QString &text, int timeoutMs = TestProcess::WaitMs) const
    {
        return QTest::qWaitFor([&] { return logText().contains(text); }, timeoutMs);
    }

private:
    QTemporaryDir m_scratch;
    QString m_runtimeDir;
    QString m_tmpDir;
    TestProcess m_process;
};
