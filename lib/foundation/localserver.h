#pragma once

#include <QObject>
#include <QString>

class LocalServerPrivate;
class QLocalSocket;

// A named local server (Unix domain socket under the temporary directory)
// that hands every accepted client to its owner. It serves a bounded number
// of clients at once (the rest wait in the kernel's backlog until one ends)
// and, as the loopback HTTP server does, pauses while a client more would
// eat into the process's descriptor reserve or accepting fails, trying
// again when a client ends or a moment later. One pass of the event loop
// takes a few clients; the rest are taken on the next.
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
    // Free descriptors accepting leaves (Platform::DescriptorReserve).
    void setDescriptorReserve(long count);
    // A client counts until it is deleted, also after it disconnected: for
    // an owner that still reads what a client left (off by default).
    void setCountUntilDeleted(bool on);
    // At the cap, clientWaiting() reports a client waiting in the backlog
    // (off by default).
    void setReportWaitingClients(bool on);
    // A client waits in the backlog now.
    bool hasWaitingClient() const;
    // What the client sent waits to be read, in the socket's buffer or the
    // system's: it is not idle.
    static bool hasUnreadInput(const QLocalSocket *client);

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
    // Every client slot is taken and another client waits; once until a
    // slot frees. The owner may close a client to make room for it.
    void clientWaiting();

private:
    LocalServerPrivate *d;
};
