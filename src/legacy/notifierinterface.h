#pragma once

#include "logburst.h"
#include "zvxnotice.h"

#include <QObject>
#include <QPointer>

class QLocalSocket;

// The connector's end of the link to the tray notifier on the local socket
// "ZorvexConnector": one notifier connection at a time, its notices turned
// into signals, the cloud state, the worst thing state and the confirmation
// of a sign-in start written back. Notices are read whole: one that arrives
// in several writes is handled once its line is complete.
class NotifierInterface : public QObject
{
    Q_OBJECT
public:
    explicit NotifierInterface(QObject *parent);
    // Drops the connection held; the socket stays with its owner.
    ~NotifierInterface() override;

    // Writes one notice to the connection held; nothing without one.
    void send(const ZVXNotice &notice);
    bool isConnected() const;
    // The port the loopback server listens on; the confirmation of a sign-in
    // start names it, because the notifier's session does not share the
    // service's settings. 0: not named.
    void setLoopbackPort(int port) { m_loopbackPort = port; }

    // The notice as the log may show it: a PKCE code verifier (and any
    // token) only as its length and a short hash.
    static QString loggableText(const ZVXNotice &notice);

    // The notifier's notices are short: a longer line is refused unread.
    static constexpr qsizetype MaxNoticeLength = 4096;
    // A sign-in state and a PKCE code verifier (at most 128 characters).
    static constexpr int MaxLoginStateLength = 256;
    static constexpr int MaxCodeVerifierLength = 128;
    // Answers waiting for a notifier that does not read; more are dropped.
    static constexpr qint64 MaxPendingOutput = 256 * 1024;

Q_SIGNALS:
    void signOutRequested();
    void cloudStateRequested();
    void worstThingStateRequested();
    // challenge: the PKCE code verifier of the sign-in started under state.
    void loginSequenceStarted(QString state, QString challenge);

public Q_SLOTS:
    // Takes the link over for notifier, closing the connection held so far;
    // null leaves the link without connection.
    void setNotifierConnection(QLocalSocket *notifier);
    void sendCloudState(bool isConnected, bool isAuth, bool isRefreshTokenEmpty);
    void sendWorstThingState(QString state);

private:
    // peerUser: the user id of the client that sent it, -1 when unknown.
    void handleMessage(const ZVXNotice &notice, qint64 peerUser);
    void onDisconnected(QLocalSocket *socket);
    void onError(QLocalSocket *socket);
    void onUnreadableLine(qsizetype length);
    bool write(const ZVXNotice &notice, const char *what);
    bool isOpen() const;

    QPointer<QLocalSocket> m_notifier;
    int m_loopbackPort = 0;
    // Every local user may send sign-in requests: their lines stay in
    // bounds, each user's apart, so one user's flood hides no other's.
    KeyedLogBurst m_requestLines;
};
