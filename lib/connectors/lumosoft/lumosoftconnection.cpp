#include "lumosoftconnection.h"
#include "lumosoftframeparser.h"
#include "lumosoftlogging.h"

#include "localserver.h"
#include "logger.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

Q_LOGGING_CATEGORY(lcLumoSoft, "zvxcon.LumoSoft")

namespace {

constexpr int kListenRetryMs = 5000;
constexpr int kDefaultFrameWaitMs = 5000;
constexpr int kDefaultMaxClients = 16; // ZVXLUMOSOFTMAXCLIENTS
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
    client->timer = new QTimer(this);
    client->timer->setSingleShot(true);
    client->timer->setInterval(m_frameWaitMs);
    connect(client->timer, &QTimer::timeout, this, [this, interface] { frameWaitTimedOut(interface); });
    connect(interface, &QObject::destroyed, this, [this, interface] { forgetClient(interface); });
    return client;
}

void LumoSoftConnection::forgetClient(QIODevice *interface)
{
    Client *client = m_clients.take(interface);
    if (!client)
        return;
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
    const QPointer<QIODevice> guard(interface);
    Client *client = clientFor(interface);
    // Read in bounded chunks and cut them into lines here: no read takes
    // more memory than a chunk, whatever the client sends.
    while (!client->closed && interface->bytesAvailable() > 0) {
        const QByteArray chunk = interface->read(kReadChunkBytes);
        if (chunk.isEmpty())
            break;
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
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readIncomingData(socket); });
    // What the client wrote before it went away is still read; then the
    // socket and its buffer go.
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        readIncomingData(socket);
        forgetClient(socket);
        socket->deleteLater();
    });
    if (socket->bytesAvailable() > 0)
        readIncomingData(socket);
}
