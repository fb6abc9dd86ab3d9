#pragma once

#include <QObject>
#include <QString>

class LocalServerPrivate;
class QLocalSocket;

// A named local server (Unix domain socket under the temporary directory)
// that hands every accepted client to its owner. It serves a bounded number
// of clients at once (the rest wait in the kernel's backlog until one ends)
// and pauses when the process runs out of descriptors, trying again a
// moment later, as the loopback HTTP server does.
class LocalServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultMaxConnections = 64;

    explicit LocalServer(const QString &name, QObject *parent = nullptr);
    ~LocalServer() override;

    // Clients served at once: connected and not yet deleted.
    void setMaxConnections(int count);
    int maxConnections() const;
    int connectionCount() const;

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
    // of the listening server unless the receiver takes it over; it counts
    // against the cap until it disconnects or is deleted.
    void newConnection(QLocalSocket *client);

private:
    LocalServerPrivate *d;
};
