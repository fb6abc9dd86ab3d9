#pragma once

#include "zvxnotice.h"

#include <QLocalSocket>
#include <QMetaType>
#include <QObject>

// The notifier's client of the connector's local socket: sends the notifier's
// requests as notices and turns the connector's notices into signals. A peer
// that is neither the service's user nor this user gets nothing: the
// connection is dropped as a failed one. It never reconnects by itself; the
// owner decides when to try again.
class LegacyInterface : public QObject
{
    Q_OBJECT
public:
    struct AuthState
    {
        bool isConnected = false;
        bool isAuth = false;
        bool isRefreshTokenEmpty = true;
    };

    explicit LegacyInterface(QObject *parent = nullptr);

    // The connector's local socket name ("ZorvexConnector", in the socket
    // folder: ZVXSOCKETDIR, else /run/zorvex).
    static QString serverName();

Q_SIGNALS:
    void cloudConnectionStateChanged(LegacyInterface::AuthState connectionState);
    void worstThingStateChanged(QString state);
    void loginRequestConfirmed(QString state, QString challenge);
    void connected();
    void disconnected();
    void errorOccured(QLocalSocket::LocalSocketError error);
    // Sent just before loginRequestConfirmed: the loopback port the connector
    // names in its confirmation, 0 when it names none or no valid one.
    void loopbackPortConfirmed(int port);

public Q_SLOTS:
    void connectToLC();
    void initLoginSequence(QString state, QString challenge);
    void requestState();
    void signOut();

private Q_SLOTS:
    void handleMessage();

private:
    void handleError();
    void checkPeer();
    void send(const ZVXNotice &notice);
    bool isSocketConnected() const;

    QLocalSocket *socket;
    // Set once the connection's peer passed the check.
    bool peerChecked = false;
    // The user last refused (-1: none), logged once until another appears.
    qint64 refusedPeer = -1;
};

Q_DECLARE_METATYPE(LegacyInterface::AuthState)
