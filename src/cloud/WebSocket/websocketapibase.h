#pragma once

#include <QObject>
#include <QString>

class AbstractAuthentication;
class QNetworkRequest;
class WebSocketApiBasePrivate;

// One WebSocket bound to one address: opens and closes it, sends text
// messages and hands every received text message to handleIncomingMessage.
// connected()/disconnected() pair up; an opening that fails (refused,
// TLS failure, handshake time-out) ends in disconnected() as well, so the
// owner's reconnect schedule always learns of it.
class WebSocketApiBase : public QObject
{
    Q_OBJECT
public:
    // realtimeUrl is kept as given; a derived class may treat it as a
    // template. The authentication object is not owned.
    WebSocketApiBase(const QString &realtimeUrl, AbstractAuthentication *authentication, QObject *parent);
    ~WebSocketApiBase() override;

    void sendMessage(const QString &message);
    bool isOpen() const;

Q_SIGNALS:
    void connected();
    void disconnected();

public Q_SLOTS:
    virtual void close();

protected:
    virtual void handleIncomingMessage(const QString &message);
    void open(const QNetworkRequest &request);
    QString url() const;
    AbstractAuthentication *authentication() const;
    // Refuses the opening at once, reported like a failed handshake.
    void refuseOpening(const QString &reason);
    // Forgets an opening that waits for the close under way.
    void dropPendingOpening();

private:
    friend class WebSocketApiBasePrivate;
    WebSocketApiBasePrivate *d;
};
