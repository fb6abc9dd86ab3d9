#include "lumosoftconnection.h"

#include "localserver.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcZvxLumoSoftConnection, "zvxcon.LumoSoft")

namespace {
constexpr int kListenRetryMs = 5000;
}

LumoSoftConnection::LumoSoftConnection(QObject *parent)
    : QObject(parent)
{
}

// Frames are not read yet: whatever arrives is taken off the socket and
// dropped, so a client never blocks on a full pipe.
void LumoSoftConnection::readIncomingData(QIODevice *interface)
{
    if (!interface)
        return;
    const QByteArray bytes = interface->readAll();
    if (bytes.isEmpty())
        return;
    qCInfo(lcZvxLumoSoftConnection).noquote()
        << QStringLiteral("%1 dropped %2 bytes of incoming data.").arg(objectName()).arg(bytes.size());
    Q_EMIT bufferDropped(QString::fromUtf8(bytes));
}

LocalLumoSoftConnection::LocalLumoSoftConnection(const QString &serverName, QObject *parent)
    : LumoSoftConnection(parent)
    , m_serverName(serverName)
    , m_server(new LocalServer(serverName, this))
{
    setObjectName(QStringLiteral("%1 (%2)").arg(QLatin1String(metaObject()->className()), serverName));
    // The imaging software runs as the desktop user, the connector as a
    // service: the local server listens with access for all users and takes
    // over a name only when no live server answers on it.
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
        qCInfo(lcZvxLumoSoftConnection).noquote()
            << QStringLiteral("Start listening for LumoSoft data via %1.").arg(objectName());
        return;
    }
    qCWarning(lcZvxLumoSoftConnection).noquote()
        << QStringLiteral("Failed to start %1: %2 (ErrCode: %3), I'll retry in five seconds.")
               .arg(objectName(), m_server->errorString())
               .arg(m_server->serverError());
    QTimer::singleShot(kListenRetryMs, this, &LocalLumoSoftConnection::startListening);
}

void LocalLumoSoftConnection::handleIncomingConnection(QLocalSocket *socket)
{
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readIncomingData(socket); });
    // A client that went away leaves nothing behind.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (socket->bytesAvailable() > 0)
        readIncomingData(socket);
}
