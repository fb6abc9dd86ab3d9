#include "notifierinterface.h"

#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotifierInterface, "zvx.legacy.notifierInterface")

namespace {
// The PKCE verifier of a sign-in start is a secret: the log shows its length.
ZVXNotice loggable(ZVXNotice notice)
{
    const QString key = QStringLiteral("challenge");
    if (notice.data.contains(key))
        notice.data[key] = QStringLiteral("<%1 characters>").arg(notice.data.value(key).toString().size());
    return notice;
}
} // namespace

NotifierInterface::NotifierInterface(QObject *parent)
    : QObject(parent)
{
}

NotifierInterface::~NotifierInterface() = default;

void NotifierInterface::setNotifierConnection(QLocalSocket *notifier)
{
    if (m_notifier) {
        QLocalSocket *previous = m_notifier;
        previous->close();
        previous->deleteLater();
        m_notifier.clear();
    }
    m_notifier = notifier;
    if (!notifier)
        return;
    connect(notifier, &QLocalSocket::readyRead, this, &NotifierInterface::handleMessage);
    connect(notifier, &QLocalSocket::disconnected, this, [this, notifier] {
        if (m_notifier == notifier)
            onDisconnected();
    });
    connect(notifier, &QLocalSocket::errorOccurred, this, [this, notifier] {
        if (m_notifier == notifier)
            onError();
    });
    handleMessage();
}

void NotifierInterface::onDisconnected()
{
    qCDebug(lcNotifierInterface) << "Notifier disconnected. Resetting connection.";
    if (m_notifier)
        m_notifier->deleteLater();
    m_notifier.clear();
}

void NotifierInterface::onError()
{
    if (!m_notifier)
        return;
    qCWarning(lcNotifierInterface) << "Error while communicating with notifier:" << m_notifier->errorString();
    QLocalSocket *notifier = m_notifier;
    notifier->disconnectFromServer();
    notifier->deleteLater();
}

void NotifierInterface::handleMessage()
{
    while (m_notifier && m_notifier->bytesAvailable() > 0) {
        const QByteArray line = m_notifier->canReadLine() ? m_notifier->readLine() : m_notifier->readAll();
        const ZVXNotice notice = ZVXNotice::fromByteArray(line);
        qCDebug(lcNotifierInterface) << "Received notice from notifier:" << loggable(notice);
        switch (notice.type) {
        case ZVXNotice::REQUEST_SIGNOUT:
            Q_EMIT signOutRequested();
            break;
        case ZVXNotice::REQUEST_STATE:
            Q_EMIT cloudStateRequested();
            break;
        case ZVXNotice::INIT_LOGIN_SEQUENCE:
            // The challenge is the PKCE verifier: it never goes into the log.
            Q_EMIT loginSequenceStarted(notice.data.value(QStringLiteral("state")).toString(),
                                        notice.data.value(QStringLiteral("challenge")).toString());
            send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, notice.data));
            break;
        case ZVXNotice::REQUEST_WORST_THINGSTATE:
            Q_EMIT worstThingStateRequested();
            break;
        default:
            break;
        }
    }
}

void NotifierInterface::send(const ZVXNotice &notice)
{
    if (!m_notifier || m_notifier->state() != QLocalSocket::ConnectedState)
        return;
    m_notifier->write(notice.toByteArray());
    m_notifier->flush();
}

void NotifierInterface::sendCloudState(bool isConnected, bool isAuth, bool isRefreshTokenEmpty)
{
    send(ZVXNotice(ZVXNotice::PROVIDE_STATE,
                   {{QStringLiteral("ZorvexConnector"),
                     QVariantMap{{QStringLiteral("isAuth"), isAuth},
                                 {QStringLiteral("isConnected"), isConnected},
                                 {QStringLiteral("isRefreshTokenEmpty"), isRefreshTokenEmpty}}}}));
}

void NotifierInterface::sendWorstThingState(QString state)
{
    send(ZVXNotice(ZVXNotice::PROVIDE_WORST_THINGSTATE, {{QStringLiteral("state"), state}}));
}
