#pragma once

#include "noticereader.h"
#include "platform/localsocketaddress.h"

#include <QLocalSocket>
#include <QTest>

#include <optional>

// The tray notifier's end of the local link: a real local socket that
// writes raw bytes and collects the notices the connector sends back.
class NotifierClient
{
public:
    // serverName: a name in the socket folder or a path.
    explicit NotifierClient(const QString &serverName, int connectMs = 2000)
    {
        m_socket.connectToServer(Platform::localServerAddress(serverName));
        m_connected = m_socket.waitForConnected(connectMs);
        auto *reader = new NoticeReader(&m_socket, &m_socket);
        QObject::connect(reader, &NoticeReader::noticeReceived, [this](const ZVXNotice &n) { received << n; });
    }

    bool isConnected() const { return m_connected; }
    QLocalSocket &socket() { return m_socket; }

    void write(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    void send(const ZVXNotice &notice) { write(notice.toByteArray()); }

    bool waitForNotices(int count, int timeoutMs = 3000)
    {
        return QTest::qWaitFor([&] { return received.size() >= count; }, timeoutMs);
    }
    // Takes the first notice of that type, waiting a bounded time for it.
    std::optional<ZVXNotice> next(ZVXNotice::NoticeType type, int timeoutMs = 5000)
    {
        std::optional<ZVXNotice> found;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = 0; i < received.size(); ++i) {
                    if (received.at(i).type == type) {
                        found = received.takeAt(i);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // The notifier's part of a sign-in: announces the login sequence with its
    // state and PKCE code verifier; true once the connector confirmed it.
    bool announceSignIn(const QString &state, const QString &verifier, int timeoutMs = 5000)
    {
        send(ZVXNotice(ZVXNotice::INIT_LOGIN_SEQUENCE,
                       {{QStringLiteral("state"), state}, {QStringLiteral("challenge"), verifier}}));
        return next(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, timeoutMs).has_value();
    }
    // The connector's answer to REQUEST_STATE: its "ZorvexConnector" map.
    std::optional<QVariantMap> askCloudState(int timeoutMs = 5000)
    {
        // The connector also pushes its state on every change; only the
        // answer to this request tells the state now.
        received.removeIf([](const ZVXNotice &n) { return n.type == ZVXNotice::PROVIDE_STATE; });
        send(ZVXNotice(ZVXNotice::REQUEST_STATE));
        const auto notice = next(ZVXNotice::PROVIDE_STATE, timeoutMs);
        if (!notice)
            return std::nullopt;
        return notice->data.value(QStringLiteral("ZorvexConnector")).toMap();
    }

    QList<ZVXNotice> received;

private:
    QLocalSocket m_socket;
    bool m_connected = false;
};
