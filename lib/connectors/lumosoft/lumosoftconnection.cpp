#include "lumosoftconnection.h"
#include "lumosoftframeparser.h"
#include "lumosoftlogging.h"

#include "localserver.h"
#include "logger.h"
#include "platform/unreadinput.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcLumoSoft, "zvxcon.LumoSoft")

namespace {

constexpr int kListenRetryMs = 5000;
constexpr int kDefaultFrameWaitMs = 5000;
constexpr int kDefaultMaxClients = 16; // ZVXLUMOSOFTMAXCLIENTS
// At the client cap with every client busy, the next look for an idle one.
constexpr int kMakeRoomRetryMs = 100;
// Received text in a warning is cut here (the warnings of one place are
// bounded in rate); the byte count says the rest.
constexpr int kLogExcerptChars = 4096;
// Received text in a debug line: one for each frame.
constexpr int kDebugExcerptChars = Logger::MaxQuotedLength;
constexpr qint64 kReadChunkBytes = 64 * 1024;
// One pass of a round takes at most this many bytes and hands on at most
// this many frames (or bad frames), then the event loop gets its turn.
constexpr qint64 kPassBytes = 4 * kReadChunkBytes;
constexpr int kPassFrames = 64;
// Handing a frame on costs what its receivers do with it (conversion, the
// device's write), which the frame count alone does not bound: a pass also
// ends once it has taken this long.
constexpr qint64 kPassNsecs = 50 * 1000 * 1000;

// Any local user writes into the socket: what a log line shows of it has
// its line breaks and control bytes escaped, so it cannot forge lines.
QString excerpt(const QByteArray &bytes, int maxChars = kLogExcerptChars)
{
    return Logger::quoted(bytes, maxChars);
}

} // namespace

struct LumoSoftConnection::Client
{
    LumoSoftFrameParser parser;
    QTimer *timer = nullptr;
    bool closed = false;
    // It ended: read to its end, then forgotten and released.
    bool ended = false;
    // When it last sent something, or was taken.
    quint64 lastActivity = 0;
    QElapsedTimer idle;
    // Bytes of the current round still to read.
    qint64 share = 0;
    // Nothing came of a read although bytes were said to wait: left alone
    // until the next round.
    bool stalled = false;
    // Read, not yet cut into lines: a pass ended inside the chunk.
    QByteArray unparsed;
    qsizetype unparsedFrom = 0;

    bool hasUnparsed() const { return unparsedFrom < unparsed.size(); }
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
        if (client->closed || client->ended || client->hasUnparsed() || (idlest && client->lastActivity >= oldest)
            || busy(it.key()))
            continue;
        idlest = it.key();
        oldest = client->lastActivity;
        *idleMs = client->idle.elapsed();
    }
    return idlest;
}

int LumoSoftConnection::openClientCount() const
{
    return int(std::count_if(m_clients.cbegin(), m_clients.cend(),
                             [](const Client *client) { return !client->closed && !client->ended; }));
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
    // The rest of the frame may wait unread behind the input of others: then
    // the connector is slow, not the client.
    if (!client->closed && hasInput(interface, client)) {
        client->timer->start();
        return;
    }
    dropBuffer(client, QStringLiteral("%1 had incomplete frame for too long. Dropping the whole buffer: %2"));
}

void LumoSoftConnection::clientEnded(QIODevice *interface)
{
    Client *client = m_clients.value(interface);
    if (!client) {
        releaseClient(interface);
        return;
    }
    client->ended = true;
    scheduleNextPass();
}

void LumoSoftConnection::readIncomingData(QIODevice *interface)
{
    if (!interface)
        return;
    clientFor(interface);
    // Read in a pass of its own, not here: however many clients report input
    // in one turn of the event loop, the turn hands on one pass of frames.
    scheduleNextPass();
}

QByteArray LumoSoftConnection::readWaiting(QIODevice *interface, qint64 maxBytes)
{
    return interface->bytesAvailable() > 0 ? interface->read(maxBytes) : QByteArray();
}

qint64 LumoSoftConnection::waitingBytes(QIODevice *interface) const
{
    return interface->bytesAvailable();
}

void LumoSoftConnection::releaseClient(QIODevice *)
{
}

bool LumoSoftConnection::hasInput(QIODevice *interface, const Client *client) const
{
    return client->hasUnparsed() || waitingBytes(interface) > 0;
}

void LumoSoftConnection::readPass()
{
    if (m_finished)
        return;
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    // Whatever client woke us, the clients are read in the order they came:
    // a round takes what waited in each when it began, so what an earlier
    // client sent before a later one is handed on first.
    if (!m_roundOpen) {
        for (QIODevice *interface : std::as_const(m_arrivals)) {
            Client *client = m_clients.value(interface);
            client->stalled = false;
            client->share = client->closed ? 0 : waitingBytes(interface);
        }
        m_roundOpen = true;
    }
    Budget budget{kPassBytes, kPassFrames, {}, kPassNsecs, false};
    budget.work.start();
    bool roundDone = true;
    const QList<QIODevice *> clients = m_arrivals;
    for (QIODevice *interface : clients) {
        // A receiver of a frame may have closed or deleted one.
        if (m_clients.contains(interface) && !readClient(interface, &budget)) {
            roundDone = false;
            break;
        }
    }
    if (roundDone)
        m_roundOpen = false;
    releaseEndedClients();
    m_reading = false;
    bool more = !roundDone || std::exchange(m_readAgain, false);
    // Bytes read past Qt's buffer or left in it bring no notification of
    // their own: what came during the round is read in the next one.
    for (auto it = m_clients.cbegin(); !more && it != m_clients.cend(); ++it)
        more = !it.value()->closed && !it.value()->stalled && hasInput(it.key(), it.value());
    if (more)
        scheduleNextPass();
}

void LumoSoftConnection::finishRound(int deadlineMs)
{
    if (m_finished)
        return;
    stopTakingClients();
    if (m_reading) {
        // A frame's receiver stops the connector in the middle of a pass.
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 stops while it reads: what waits unread is not handed on.").arg(objectName());
        m_finished = true;
        return;
    }
    m_reading = true;
    // What waits now beyond the round under way: the second share of each.
    QHash<QIODevice *, qint64> waitedBeyond;
    for (QIODevice *interface : std::as_const(m_arrivals)) {
        const Client *client = m_clients.value(interface);
        if (!client->closed)
            waitedBeyond.insert(interface, qMax<qint64>(0, waitingBytes(interface) - (m_roundOpen ? client->share : 0)));
    }
    Budget budget{std::numeric_limits<qint64>::max(), std::numeric_limits<int>::max(), {},
                  qint64(qMax(0, deadlineMs)) * 1000 * 1000, false};
    budget.work.start();
    bool done = true;
    // The rest of the round under way, then a round of what waited beyond it.
    for (int round = 0; round < 2 && done; ++round) {
        if (round == 1) {
            for (auto it = waitedBeyond.cbegin(); it != waitedBeyond.cend(); ++it) {
                Client *client = m_clients.value(it.key());
                if (!client)
                    continue;
                client->stalled = false;
                client->share = client->closed ? 0 : it.value();
            }
        }
        const QList<QIODevice *> clients = m_arrivals;
        for (QIODevice *interface : clients) {
            if (m_clients.contains(interface) && !readClient(interface, &budget)) {
                done = false;
                break;
            }
        }
    }
    if (!done) {
        // A stop writes what was read: the rest of a chunk taken and what
        // Qt's buffer holds go on however late, a chunk at most per client.
        Budget held{0, std::numeric_limits<int>::max(), {}, std::numeric_limits<qint64>::max(), true};
        held.work.start();
        const QList<QIODevice *> clients = m_arrivals;
        for (QIODevice *interface : clients) {
            if (m_clients.contains(interface))
                readClient(interface, &held);
        }
    }
    m_roundOpen = false;
    m_finished = true;
    releaseEndedClients();
    m_reading = false;
    if (!done)
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 stops: handing on what its clients sent took more than %2 ms; what waits beyond "
                              "what it had taken is not handed on.")
                   .arg(objectName())
                   .arg(deadlineMs);
}

void LumoSoftConnection::scheduleNextPass()
{
    if (m_finished)
        return;
    if (std::exchange(m_passQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_passQueued = false;
            readPass();
        },
        Qt::QueuedConnection);
}

void LumoSoftConnection::releaseEndedClients()
{
    const QList<QIODevice *> clients = m_arrivals;
    for (QIODevice *interface : clients) {
        const Client *client = m_clients.value(interface);
        if (client && client->ended && (client->closed || !hasInput(interface, client))) {
            forgetClient(interface);
            releaseClient(interface);
        }
    }
}

bool LumoSoftConnection::readClient(QIODevice *interface, Budget *budget)
{
    const QPointer<QIODevice> guard(interface);
    Client *client = m_clients.value(interface);
    // Read in bounded chunks and cut them into lines here: no read takes
    // more memory than a chunk, whatever the client sends.
    while (!client->closed) {
        while (client->hasUnparsed()) {
            if (budget->spent())
                return false;
            const qsizetype start = client->unparsedFrom;
            const qsizetype newline = client->unparsed.indexOf('\n', start);
            const qsizetype end = newline < 0 ? client->unparsed.size() : newline + 1;
            client->unparsedFrom = end;
            if (!client->timer->isActive())
                client->timer->start();
            const std::optional<LumoSoftFrameParser::Outcome> outcome =
                client->parser.addLine(client->unparsed.mid(start, end - start));
            if (!outcome)
                continue;
            --budget->frames;
            const bool open = handleOutcome(interface, client, *outcome);
            // A receiver of the frame may have closed or deleted the client.
            if (!guard || m_clients.value(interface) != client)
                return true;
            if (!open || client->closed)
                break;
        }
        if (client->closed)
            break;
        client->unparsed.clear();
        client->unparsedFrom = 0;
        if (client->share <= 0)
            break;
        QByteArray chunk;
        if (budget->heldOnly) {
            const qint64 held = interface->bytesAvailable();
            if (held <= 0)
                return false;
            chunk = interface->read(qMin(qMin(client->share, kReadChunkBytes), held));
        } else {
            if (budget->bytes <= 0 || budget->spent())
                return false;
            chunk = readWaiting(interface, qMin(qMin(client->share, kReadChunkBytes), budget->bytes));
        }
        if (chunk.isEmpty()) {
            client->share = 0;
            client->stalled = true;
            break;
        }
        client->share -= chunk.size();
        budget->bytes -= chunk.size();
        client->lastActivity = ++m_activity;
        client->idle.start();
        client->unparsed = chunk;
    }
    if (client->closed) {
        client->unparsed.clear();
        client->unparsedFrom = 0;
        client->share = 0;
    }
    if (client->parser.isEmpty())
        client->timer->stop();
    return true;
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
        qCDebug(lcLumoSoft).noquote()
            << QStringLiteral("Incoming  Json on: %1 %2").arg(objectName(), excerpt(outcome.json, kDebugExcerptChars));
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
    // A client that went keeps its slot while what it left is read: the
    // clients waiting to be read stay bounded by the cap.
    m_server->setCountUntilDeleted(true);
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
    // Qt's buffer holds a chunk; the rest waits in the system's, so that a
    // client writing faster than its frames are taken is held back.
    socket->setReadBufferSize(kReadChunkBytes);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readIncomingData(socket); });
    // What the client wrote before it went away is still read in its turn;
    // then the socket and its buffer go.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { clientEnded(socket); });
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
    const qint64 unread = Platform::unreadInput(descriptor);
    if (unread <= 0)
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

qint64 LocalLumoSoftConnection::waitingBytes(QIODevice *interface) const
{
    qint64 waiting = interface->bytesAvailable();
    const auto *socket = qobject_cast<QLocalSocket *>(interface);
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return waiting;
    return waiting + Platform::unreadInput(socket->socketDescriptor());
}

void LocalLumoSoftConnection::releaseClient(QIODevice *interface)
{
    interface->deleteLater();
}

void LocalLumoSoftConnection::stopTakingClients()
{
    m_server->close();
}

void LocalLumoSoftConnection::makeRoom()
{
    if (m_server->connectionCount() < m_server->maxConnections() || !m_server->hasWaitingClient())
        return;
    // A client that ended keeps its slot until what it left is read, then
    // frees it for the waiting one.
    if (m_server->connectionCount() > openClientCount())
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
