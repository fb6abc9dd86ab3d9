/*
 * Plays the server side of a local socket link inside the test process. A test calls listen() or
 * listenAsUser(), waits for a client, writes notices or raw bytes to it and then looks at the
 * lines that came back, raw or parsed. The sockets are served by the event loop, so a test has to
 * wait through the waitFor methods, which keep it running.
 */
#pragma once

#include "platform/localsocketaddress.h"
#include "testsupport.h"
#include "zvxnotice.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTest>

// The connector's end of the notifier link as it is on the wire: a local
// server named "ZorvexConnector" (in the socket folder) that records every line a client writes
// and writes whatever bytes the test gives it.
class FakeConnector : public QObject
{
public:
    explicit FakeConnector(const QString &name = QStringLiteral("ZorvexConnector"))
        : m_name(name)
    {
        m_clock.start();
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection()) {
                // Noted before the client may be turned away, so refused attempts show up in the
                // times too.
                connectionTimes << m_clock.elapsed();
                if (closeNewClients) {
                    client->disconnectFromServer();
                    client->deleteLater();
                    continue;
                }
                // The newest client takes the place of the former one; lines received earlier are
                // kept.
                if (m_client)
                    m_client->deleteLater();
                m_client = client;
                // An incomplete line stays in the socket until its end arrives. The stored lines
                // keep their newline.
                connect(client, &QLocalSocket::readyRead, this, [this, client] {
                    while (client->canReadLine())
                        lines << client->readLine();
                });
            }
        });
    }

    bool listen()
    {
        const QString address = Platform::localServerAddress(m_name);
        // On Unix a socket file left behind would make listen() fail.
        QLocalServer::removeServer(address);
        return m_server.listen(address);
    }
    // Listens as another local user would, in the same place.
    bool listenAsUser(uint uid)
    {
        const QString address = Platform::localServerAddress(m_name);
        QLocalServer::removeServer(address);
        const int descriptor = TestSupport::listenLocalAsUser(address, uid);
        // The server takes over a socket that is already listening; a negative descriptor means
        // there is none.
        return descriptor >= 0 && m_server.listen(descriptor);
    }
    void stop()
    {
        // close() ends listening but leaves existing connections open, so the client is
        // disconnected separately.
        m_server.close();
        if (m_client)
            m_client->disconnectFromServer();
    }

    bool waitForClient(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return m_client && m_client->state() == QLocalSocket::ConnectedState; },
                               timeoutMs);
    }
    QLocalSocket *client() const { return m_client; }

    void write(const QByteArray &bytes)
    {
        // On failure this leaves write() alone; the calling test goes on, marked as failed.
        QVERIFY(m_client);
        m_client->write(bytes);
        m_client->flush();
    }
    void send(const ZVXNotice &notice) { write(notice.toByteArray()); }
    void sendState(bool isConnected, bool isAuth, bool isRefreshTokenEmpty)
    {
        send(ZVXNotice(ZVXNotice::PROVIDE_STATE,
                       {{QStringLiteral("ZorvexConnector"),
                         QVariantMap{{QStringLiteral("isAuth"), isAuth},
                                     {QStringLiteral("isConnected"), isConnected},
                                     {QStringLiteral("isRefreshTokenEmpty"), isRefreshTokenEmpty}}}}));
    }

    QList<ZVXNotice> notices() const
    {
        QList<ZVXNotice> result;
        for (const QByteArray &line : lines)
            result << ZVXNotice::fromByteArray(line);
        return result;
    }
    QList<int> types() const
    {
        QList<int> result;
        for (const ZVXNotice &notice : notices())
            result << notice.type;
        return result;
    }
    bool waitForLines(int count, int timeoutMs = 5000)
    {
        // The count is a total since construction or since a test emptied lines, not a number of
        // new lines.
        return QTest::qWaitFor([&] { return lines.size() >= count; }, timeoutMs);
    }

    QList<QByteArray> lines;
    QList<qint64> connectionTimes; // ms since construction
    bool closeNewClients = false;

private:
    QString m_name;
    QLocalServer m_server;
    // Turns null by itself once the socket is deleted, which the checks of m_client rely on.
    QPointer<QLocalSocket> m_client;
    QElapsedTimer m_clock;
};
