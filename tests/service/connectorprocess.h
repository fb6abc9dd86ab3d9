#pragma once

#include "localsocketclient.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <utility>

// The real ZorvexConnector as a child process with a temporary directory, a
// socket folder (ZVXSOCKETDIR) and a PROGRAMDATA (configuration directory,
// log files) of its own. Connectors, or a connector and an in-process client,
// that must see each other share a socket folder: pass it in.
class ConnectorProcess
{
public:
    explicit ConnectorProcess(const QString &sharedSocketDir = QString())
        : m_tmpDir(m_scratch.filePath(QStringLiteral("tmp")))
        , m_socketDir(sharedSocketDir.isEmpty() ? m_scratch.filePath(QStringLiteral("sockets")) : sharedSocketDir)
    {
        QDir().mkpath(m_tmpDir);
        QDir().mkpath(m_socketDir);
        QDir().mkpath(programData());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), m_tmpDir);
        env.insert(QStringLiteral("ZVXSOCKETDIR"), m_socketDir);
        env.insert(QStringLiteral("PROGRAMDATA"), programData());
        for (const char *name : {"NOTIFY_SOCKET", "TP_PD", "JOURNAL_STREAM", "ZVXHTTPPORT"})
            env.remove(QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~ConnectorProcess()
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
    // Several at once: {{"ZVXHTTPPORT", port}, ...}.
    void setEnvironment(const QList<std::pair<const char *, QString>> &variables)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        for (const auto &[name, value] : variables)
            env.insert(QString::fromLatin1(name), value);
        m_process.setProcessEnvironment(env);
    }

    QString tmpDir() const { return m_tmpDir; }
    QString socketDir() const { return m_socketDir; }
    // The connector's socket of that name ("ZorvexConnector", "zvxconnector").
    QString socketPath(const QString &name) const { return m_socketDir + QLatin1Char('/') + name; }
    QString programData() const { return m_scratch.filePath(QStringLiteral("programdata")); }
    QString configurationDir() const { return programData() + QStringLiteral("/Kalvo/Zorvex"); }
    TestProcess &process() { return m_process; }

    bool start(const QStringList &arguments)
    {
        m_lines.clear();
        const QString program = TestSupport::programPath(QStringLiteral("ZorvexConnector"));
        if (!m_withoutModeOverride) {
            m_process.start(program, arguments);
        } else {
            // Root as a service may run: file modes bind it. setpriv execs,
            // so the process id is the connector's.
            const QString caps = QStringLiteral("-dac_override,-dac_read_search");
            m_process.start(QStringLiteral("setpriv"),
                            QStringList{QStringLiteral("--inh-caps=") + caps, QStringLiteral("--bounding-set=") + caps,
                                        QStringLiteral("--"), program}
                                + arguments);
        }
        return m_process.waitForStarted(TestProcess::WaitMs);
    }
    // The next starts without the right to override file modes (a process
    // of root keeps it otherwise).
    void setWithoutModeOverride(bool without) { m_withoutModeOverride = without; }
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
    bool exitedCleanly() const
    {
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
            && m_process.exitCode() == 0;
    }

    // The connector's single-instance local socket in its socket folder.
    bool localServerListening() const
    {
        return isLocalServerRunning(socketPath(QStringLiteral("ZorvexConnector")), 200);
    }
    // The loopback HTTP server listens once the application has started.
    static bool httpServerListening(quint16 port = 50321)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(200);
    }
    // Waits until it does. No QTRY: a failed one waits twice the time
    // again, past CTest's limit.
    static bool waitForHttpServer(quint16 port = 50321, int timeoutMs = TestProcess::WaitMs)
    {
        return QTest::qWaitFor([&] { return httpServerListening(port); }, timeoutMs);
    }
    // Waits until the local server listens, or the connector has ended.
    bool waitForLocalServer(int timeoutMs = TestProcess::WaitMs)
    {
        return QTest::qWaitFor([&] { return localServerListening() || !ending().isEmpty(); }, timeoutMs)
            && localServerListening();
    }

    // The value at the dotted path of a device's value tree, asked of the
    // loopback port; invalid when the device is unknown or the answer is no
    // JSON.
    static QJsonValue deviceValue(int port, const QString &serial, const QString &path, int timeoutMs = 8000)
    {
        const QByteArray target =
            QUrl(QStringLiteral("http://127.0.0.1:%1/serial/%2?value=%3").arg(port).arg(serial, path))
                .toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
        bool answered = false;
        const QJsonDocument answer = QJsonDocument::fromJson(httpGetBody(port, target, timeoutMs, &answered));
        return answered && answer.isObject() ? answer.object().value(path) : QJsonValue(QJsonValue::Undefined);
    }
    // The body of a GET on the loopback port, from this process: a curl
    // process takes a few hundred ms to start on a loaded machine, and the
    // road tests ask hundreds of times. *answered is false when no whole
    // answer came within the deadline.
    static QByteArray httpGetBody(int port, const QByteArray &target, int timeoutMs, bool *answered)
    {
        constexpr qsizetype kMaxAnswer = 16 * 1024 * 1024;
        *answered = false;
        const QDeadlineTimer deadline(timeoutMs);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!socket.waitForConnected(int(deadline.remainingTime())))
            return {};
        socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                     + "\r\nConnection: close\r\n\r\n");
        const QRegularExpression lengthHeader(QStringLiteral("\r\ncontent-length: *(\\d+)"),
                                              QRegularExpression::CaseInsensitiveOption);
        QByteArray data;
        QByteArray body;
        // The server always sends the length: the answer is whole once the
        // body has it, whether or not the server closes first.
        const auto whole = [&] {
            const qsizetype head = data.indexOf("\r\n\r\n");
            if (!data.startsWith("HTTP/1.") || head < 0)
                return false;
            const QRegularExpressionMatch length = lengthHeader.match(QString::fromLatin1(data.left(head + 2)));
            body = data.mid(head + 4);
            return !length.hasMatch() || body.size() >= length.captured(1).toLongLong();
        };
        while (!whole()) {
            if (data.size() > kMaxAnswer || deadline.hasExpired())
                return {};
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
                && socket.bytesAvailable() == 0)
                return {}; // closed before the whole answer, or the deadline
            data += socket.readAll();
        }
        *answered = true;
        return body;
    }

    // Every line on standard error since the last start (the log as the
    // journal gets it; also when the log files cannot be written).
    QString lines()
    {
        m_lines += QString::fromUtf8(m_process.readAllStandardError());
        return m_lines;
    }
    // How the connector ended, with its last lines; empty while it runs.
    QString ending()
    {
        if (m_process.state() != QProcess::NotRunning)
            return QString();
        return QStringLiteral("the connector ended %1 %2; last lines: %3")
            .arg(m_process.exitStatus() == QProcess::CrashExit ? QStringLiteral("by signal")
                                                               : QStringLiteral("with code"))
            .arg(m_process.exitCode())
            .arg(lines().right(3000));
    }
    // Waits for a line that contains text; false at once when the connector
    // ended.
    bool waitForLine(const QString &text, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return lines().contains(text) || !ending().isEmpty(); }, timeoutMs)
            && ending().isEmpty();
    }

    QStringList logFiles() const
    {
        return QDir(configurationDir()).entryList({QStringLiteral("log_ZorvexConnector_*.txt")}, QDir::Files);
    }
    QString logText() const
    {
        QString text;
        for (const QString &file : logFiles())
            text += TestSupport::readTextFile(configurationDir() + QLatin1Char('/') + file);
        return text;
    }
    bool waitForLog(const QRegularExpression &pattern, int timeoutMs = TestProcess::WaitMs) const
    {
        return QTest::qWaitFor([&] { return pattern.match(logText()).hasMatch(); }, timeoutMs);
    }

private:
    QTemporaryDir m_scratch;
    QString m_tmpDir;
    QString m_socketDir;
    TestProcess m_process;
    bool m_withoutModeOverride = false;
    QString m_lines;
};
