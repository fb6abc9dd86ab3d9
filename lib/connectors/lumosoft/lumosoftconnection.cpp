#include "lumosoftconnection.h"
#include "lumosoftframeparser.h"
#include "lumosoftlogging.h"

#include "localserver.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcLumoSoft, "zvxcon.LumoSoft")

namespace {

constexpr int kListenRetryMs = 5000;
constexpr int kDefaultFrameWaitMs = 5000;
constexpr int kDefaultMaxClients = 16; // ZVXLUMOSOFTMAXCLIENTS
// At the client cap with every client busy, the next look for an idle one.
constexpr int kMakeRoomRetryMs = 100;
// Received text in a log line is cut here; the byte count says the rest.
constexpr int kLogExcerptChars = 4096;
constexpr qint64 kReadChunkBytes = 64 * 1024;

// Any local user writes into the socket: what a log line shows of it has
// its line breaks and control bytes escaped, so it cannot forge lines.
QString excerpt(const QByteArray &bytes)
{
    return Logger::quoted(bytes, kLogExcerptChars);
}

} // namespace

struct LumoSoftConnection::Client
{
    LumoSoftFrameParser parser;
    QTimer *timer = nullptr;
    bool closed = false;
    // When it last sent something, or was taken.
    quint64 lastActivity = 0;
    QElapsedTimer idle;
};

LumoSoftConnection::LumoSoftConnection(QObject *parent)
    : QObject(parent)
    , m_frameWaitMs(kDefaultFrameWaitMs)
{
}

LumoSoftConnection::~LumoSoftConnection()
{
    // The timers are children and go with the connection.
    qDeleteAll(m_clients);
    m_clients.clear();
}

void LumoSoftConnection::setFrameWaitTimeoutInterval(int msec)
{
    m_frameWaitMs = msec;
    for (Client *client : std::as_const(m_clients))
        client->timer->setInterval(msec);
}

LumoSoftConnection::Client *LumoSoftConnection::clientFor(QIODevice *interface)
{
    Client *&client = m_clients[interface];
    if (client)
        return client;
    client = new Client;
    client->lastActivity = ++m_activity;
    client->idle.start();
    m_arrivals.append(interface);
    client->timer = new QTimer(this);
    client->timer->setSingleShot(true);
    client->timer->setInterval(m_frameWaitMs);
    connect(client->timer, &QTimer::timeout, this, [this, interface] { frameWaitTimedOut(interface); });
    connect(interface, &QObject::destroyed, this, [this, interface] { forgetClient(interface); });
    return client;
}

void LumoSoftConnection::clientConnected(QIODevice *interface)
{
    clientFor(interface);
}

QIODevice *LumoSoftConnection::idlestClient(const std::function<bool(QIODevice *)> &busy, qint64 *idleMs) const
{
    QIODevice *idlest = nullptr;
    quint64 oldest = 0;
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it) {
        const Client *client = it.value();
        if (client->closed || (idlest && client->lastActivity >= oldest) || busy(it.key()))
            continue;
        idlest = it.key();
        oldest = client->lastActivity;
        *idleMs = client->idle.elapsed();
    }
    return idlest;
}

void LumoSoftConnection::forgetClient(QIODevice *interface)
{
    Client *client = m_clients.take(interface);
    if (!client)
        return;
    m_arrivals.removeOne(interface);
    if (!client->parser.isEmpty()) {
        const QByteArray dropped = client->parser.takeBuffer();
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 lost a client with an incomplete frame. Dropping it: %2").arg(objectName(), excerpt(dropped));
        Q_EMIT bufferDropped(QString::fromUtf8(dropped));
    }
    delete client->timer;
    delete client;
}

void LumoSoftConnection::dropBuffer(Client *client, const QString &why)
{
    client->timer->stop();
    const QByteArray dropped = client->parser.takeBuffer();
    qCWarning(lcLumoSoft).noquote() << why.arg(objectName(), excerpt(dropped));
    Q_EMIT bufferDropped(QString::fromUtf8(dropped));
}

void LumoSoftConnection::frameWaitTimedOut(QIODevice *interface)
{
    Client *client = m_clients.value(interface);
    if (!client || client->parser.isEmpty())
        return;
    dropBuffer(client, QStringLiteral("%1 had incomplete frame for too long. Dropping the whole buffer: %2"));
}

void LumoSoftConnection::readIncomingData(QIODevice *interface)
{
    if (!interface)
        return;
    clientFor(interface);
    // Whatever client woke us, the clients are read in the order they came;
    // the later ones with it, since their input waits as well.
    const QList<QIODevice *> clients = m_arrivals;
    for (QIODevice *client : clients) {
        // A receiver of a frame may have closed or deleted one.
        if (m_clients.contains(client))
            readClient(client);
    }
}

QByteArray LumoSoftConnection::readWaiting(QIODevice *interface, qint64 maxBytes)
{
    return interface->bytesAvailable() > 0 ? interface->read(maxBytes) : QByteArray();
}

void LumoSoftConnection::readClient(QIODevice *interface)
{
    const QPointer<QIODevice> guard(interface);
    Client *client = m_clients.value(interface);
    // Read in bounded chunks and cut them into lines here: no read takes
    // more memory than a chunk, whatever the client sends.
    while (!client->closed) {
        const QByteArray chunk = readWaiting(interface, kReadChunkBytes);
        if (chunk.isEmpty())
            break;
        client->lastActivity = ++m_activity;
        client->idle.start();
        qsizetype start = 0;
        while (start < chunk.size()) {
            const qsizetype newline = chunk.indexOf('\n', start);
            const qsizetype end = newline < 0 ? chunk.size() : newline + 1;
            if (!client->timer->isActive())
                client->timer->start();
            const std::optional<LumoSoftFrameParser::Outcome> outcome =
                client->parser.addLine(chunk.mid(start, end - start));
            start = end;
            // A receiver of the frame may have closed or deleted the client.
            if (outcome && (!handleOutcome(interface, client, *outcome) || !guard || !m_clients.contains(interface)))
                return;
        }
    }
    if (client->parser.isEmpty())
        client->timer->stop();
}

bool LumoSoftConnection::handleOutcome(QIODevice *interface, Client *client, const LumoSoftFrameParser::Outcome &outcome)
{
    client->timer->stop();
    switch (outcome.kind) {
    case LumoSoftFrameParser::Outcome::Overflow:
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 received a frame of more than %2 bytes. The frame is dropped and the client "
                              "disconnected.")
                   .arg(objectName())
                   .arg(client->parser.maximumBytes());
        Q_EMIT bufferDropped(QString::fromUtf8(outcome.bytes));
        client->closed = true;
        interface->close();
        return false;
    case LumoSoftFrameParser::Outcome::SizeMismatch:
        if (m_badFrameLines.admit("size of a bad frame", lcLumoSoft()))
            qCInfo(lcLumoSoft) << "Incoming message of size: " << outcome.bytes.size();
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("Incoming data from LumoSoft doesn't match promised size and will be ignored! "
                              "Please contact support. (Connection: %1; Announced size: %2 ; Actual size: %3)")
                   .arg(objectName(),
                        outcome.announced < 0 ? Logger::quoted(outcome.announcedText, 32)
                                              : QString::number(outcome.announced))
                   .arg(outcome.json.size());
        Q_EMIT bufferDropped(QString::fromUtf8(outcome.bytes));
        return true;
    case LumoSoftFrameParser::Outcome::JsonError:
        if (m_badFrameLines.admit("size of a bad frame", lcLumoSoft()))
            qCInfo(lcLumoSoft) << "Incoming message of size: " << outcome.bytes.size();
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("Incoming data from LumoSoft couldn't be parsed and will be ignored! Please contact "
                              "support. (Connection: %1, Data: %2)")
                   .arg(objectName(), excerpt(outcome.json));
        Q_EMIT bufferDropped(QString::fromUtf8(outcome.bytes));
        return true;
    case LumoSoftFrameParser::Outcome::Frame:
        // Not at info level: any local user can send frames by the thousand.
        qCDebug(lcLumoSoft) << "Incoming message of size: " << outcome.bytes.size();
        qCDebug(lcLumoSoft).noquote() << QStringLiteral("Incoming  Json on: %1 %2").arg(objectName(), excerpt(outcome.json));
        Q_EMIT packageReceived(LumoSoftDataFrame(objectName(), outcome.document, outcome.json.size()));
        return true;
    }
    return true;
}

LocalLumoSoftConnection::LocalLumoSoftConnection(const QString &serverName, QObject *parent)
    : LumoSoftConnection(parent)
    , m_serverName(serverName)
    , m_server(new LocalServer(serverName, this))
{
    setObjectName(QStringLiteral("%1 (%2)").arg(QLatin1String(metaObject()->className()), serverName));
    // The imaging software keeps one client or a few; any local user could
    // otherwise hold thousands of idle ones.
    bool ok = false;
    const int maxClients = qEnvironmentVariableIntValue("ZVXLUMOSOFTMAXCLIENTS", &ok);
    m_server->setMaxConnections(ok && maxClients > 0 ? maxClients : kDefaultMaxClients);
    // The imaging software may keep its client silent between scans, but
    // it must always get in: idle clients give way.
    m_server->setReportWaitingClients(true);
    connect(m_server, &LocalServer::clientWaiting, this, &LocalLumoSoftConnection::makeRoom);
    // The imaging software runs as the desktop user, the connector as a
    // service: the local server listens with access for all local users and
    // takes over a name only when no live server answers on it.
    connect(m_server, &LocalServer::newConnection, this, &LocalLumoSoftConnection::handleIncomingConnection);
}

bool LocalLumoSoftConnection::isListening() const
{
    return m_server->isListening();
}

void LocalLumoSoftConnection::startListening()
{
    if (m_server->isListening())
        return;
    m_server->listen();
    if (m_server->isListening()) {
        qCInfo(lcLumoSoft).noquote() << QStringLiteral("Start listening for LumoSoft data via %1.").arg(objectName());
        return;
    }
    qCWarning(lcLumoSoft).noquote() << QStringLiteral("Failed to start %1: %2 (ErrCode: %3), I'll retry in five seconds.")
                                           .arg(objectName(), m_server->errorString())
                                           .arg(m_server->serverError());
    QTimer::singleShot(kListenRetryMs, this, &LocalLumoSoftConnection::startListening);
}

void LocalLumoSoftConnection::handleIncomingConnection(QLocalSocket *socket)
{
    if (!socket)
        return;
    clientConnected(socket);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readIncomingData(socket); });
    // What the client wrote before it went away is still read; then the
    // socket and its buffer go.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        readIncomingData(socket);
        forgetClient(socket);
        socket->deleteLater();
    });
    // It may have written, and even gone, before it was taken.
    readIncomingData(socket);
}

QByteArray LocalLumoSoftConnection::readWaiting(QIODevice *interface, qint64 maxBytes)
{
    if (interface->bytesAvailable() > 0)
        return interface->read(maxBytes);
    const auto *socket = qobject_cast<QLocalSocket *>(interface);
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return {};
    const int descriptor = int(socket->socketDescriptor());
    int unread = 0;
    if (descriptor < 0 || ::ioctl(descriptor, FIONREAD, &unread) != 0 || unread <= 0)
        return {};
    // Taken past Qt's buffer, which is empty: Qt's next read notification
    // finds nothing, and an end of stream stays in the socket for Qt to
    // report as the client's disconnection.
    QByteArray bytes(qMin<qint64>(unread, maxBytes), Qt::Uninitialized);
    ssize_t received;
    do {
        received = ::recv(descriptor, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    // A failure (the client reset the connection) is Qt's to report.
    if (received <= 0)
        return {};
    bytes.truncate(received);
    return bytes;
}

void LocalLumoSoftConnection::makeRoom()
{
    if (m_server->connectionCount() < m_server->maxConnections() || !m_server->hasWaitingClient())
        return;
    // A client whose frames wait to be read is not idle: closing it would
    // lose them.
    qint64 idleMs = 0;
    auto *idlest = qobject_cast<QLocalSocket *>(idlestClient(
        [](QIODevice *client) {
            auto *socket = qobject_cast<QLocalSocket *>(client);
            return !socket || LocalServer::hasUnreadInput(socket);
        },
        &idleMs));
    if (!idlest) {
        QTimer::singleShot(kMakeRoomRetryMs, this, &LocalLumoSoftConnection::makeRoom);
        return;
    }
    qCWarning(lcLumoSoft).noquote()
        << QStringLiteral("%1 serves its most clients (%2) and another one waits: closing the client idle for %3 ms")
               .arg(objectName())
               .arg(m_server->maxConnections())
               .arg(idleMs);
    // Its slot frees as it disconnects; the waiting client is taken then.
    idlest->abort();
}
