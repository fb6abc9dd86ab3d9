#pragma once

#include <QObject>
#include <QString>

class LocalServerPrivate;
class QLocalSocket;

// A named local server (Unix domain socket under the temporary directory)
// that hands every accepted client to its owner.
class LocalServer : public QObject
{
    Q_OBJECT
public:
    explicit LocalServer(const QString &name, QObject *parent = nullptr);
    ~LocalServer() override;

    // Listens for all users. A socket left behind by a dead process is
    // removed first; a live server of that name makes the listen fail.
    void listen();
    // The listening server goes away with the next event loop pass.
    void close();
    bool isListening() const;
    QString name() const;
    // Why the last listen() failed (QAbstractSocket::SocketError code).
    QString errorString() const;
    int serverError() const;

Q_SIGNALS:
    void startListening();
    // One per accepted client, from the event loop. The socket is a child
    // of the listening server unless the receiver takes it over.
    void newConnection(QLocalSocket *client);

private:
    LocalServerPrivate *d;
};
