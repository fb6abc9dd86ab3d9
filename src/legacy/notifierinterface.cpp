#include "notifierinterface.h"

#include "jsonwebtoken.h"
#include "logger.h"
#include "noticereader.h"
#include "platform/localpeer.h"

#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNotifierInterface, "zvx.legacy.notifierInterface")

namespace {

const QString kState = QStringLiteral("state");
const QString kChallenge = QStringLiteral("challenge");

// Data keys whose texts are secrets of the sign-in.
bool isSecretKey(const QString &key)
{
    static const QStringList keys{kChallenge,
                                  QStringLiteral("code"),
                                  QStringLiteral("code_verifier"),
                                  QStringLiteral("token"),
                                  QStringLiteral("access_token"),
                                  QStringLiteral("refresh_token"),
                                  QStringLiteral("id_token")};
    return keys.contains(key, Qt::CaseInsensitive);
}

QVariantMap maskSecrets(QVariantMap data)
{
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (isSecretKey(it.key()) && it.value().canConvert<QString>())
            it.value() = JsonWebToken::fingerprint(it.value().toString());
        else if (it.value().typeId() == QMetaType::QVariantMap)
            it.value() = maskSecrets(it.value().toMap());
    }
    return data;
}

QString peerText(qint64 peerUser)
{
    return peerUser < 0 ? QStringLiteral("an unknown local user") : QStringLiteral("uid %1").arg(peerUser);
}

} // namespace

NotifierInterface::NotifierInterface(QObject *parent)
    : QObject(parent)
{
}

NotifierInterface::~NotifierInterface() = default;

QString NotifierInterface::loggableText(const ZVXNotice &notice)
{
    // The notifier's data is outside input: a long one is cut in the log.
    return Logger::quoted(ZVXNotice(notice.type, maskSecrets(notice.data)).debugText());
}

bool NotifierInterface::isConnected() const
{
    return !m_notifier.isNull();
}

bool NotifierInterface::isOpen() const
{
    return m_notifier && m_notifier->isOpen() && m_notifier->state() == QLocalSocket::ConnectedState;
}

void NotifierInterface::setNotifierConnection(QLocalSocket *notifier)
{
    if (m_notifier && m_notifier != notifier) {
        QLocalSocket *previous = m_notifier;
        // Closing runs onDisconnected for a connected socket, which lets it go.
        previous->close();
        if (m_notifier == previous) {
            previous->deleteLater();
            m_notifier.clear();
        }
    }
    if (!notifier || m_notifier == notifier)
        return;
    m_notifier = notifier;
    // The socket is open to every local user: who sent a request is told by
    // the kernel's record of the client, taken when it connected.
    uint uid = 0;
    const qint64 peerUser = Platform::localPeerUser(notifier->socketDescriptor(), &uid) ? qint64(uid) : -1;
    // Buffers up to the line end, so a notice split over several writes is
    // read once; lines that came before this call are read too.
    auto *reader = new NoticeReader(notifier, notifier);
    reader->setMaxLineLength(MaxNoticeLength);
    connect(reader, &NoticeReader::noticeReceived, this,
            [this, peerUser](const ZVXNotice &notice) { handleMessage(notice, peerUser); });
    connect(reader, &NoticeReader::unreadableLine, this,
            [this](const QByteArray &, qsizetype length) { onUnreadableLine(length); });
    connect(notifier, &QLocalSocket::disconnected, this, [this, notifier] { onDisconnected(notifier); });
    connect(notifier, &QLocalSocket::errorOccurred, this, [this, notifier] { onError(notifier); });
}

void NotifierInterface::onDisconnected(QLocalSocket *socket)
{
    if (m_notifier != socket)
        return; // a connection replaced already
    qCDebug(lcNotifierInterface) << "Notifier disconnected. Resetting connection.";
    socket->deleteLater();
    m_notifier.clear();
}

void NotifierInterface::onError(QLocalSocket *socket)
{
    if (m_notifier != socket)
        return;
    qCWarning(lcNotifierInterface) << "Error while communicating with notifier:" << socket->errorString();
    socket->disconnectFromServer();
    // A socket that was not connected emits no disconnected().
    if (m_notifier == socket) {
        socket->deleteLater();
        m_notifier.clear();
    }
}

void NotifierInterface::onUnreadableLine(qsizetype length)
{
    // Only its length: a broken line may still hold a verifier or a token.
    qCWarning(lcNotifierInterface).noquote()
        << "Received unhandled notice from notifier. This might be a transmission error. Data:"
        << QStringLiteral("<%1 bytes that are not a notice>").arg(length);
}

bool NotifierInterface::write(const ZVXNotice &notice, const char *what)
{
    if (m_notifier->bytesToWrite() > MaxPendingOutput) {
        qCWarning(lcNotifierInterface) << "The notifier does not read its answers; dropped" << what;
        return false;
    }
    if (!NoticeReader::write(m_notifier, notice)) {
        qCWarning(lcNotifierInterface).noquote()
            << QStringLiteral("Could not write %1 to the notifier:").arg(QLatin1String(what))
            << m_notifier->errorString();
        return false;
    }
    return true;
}

void NotifierInterface::handleMessage(const ZVXNotice &notice, qint64 peerUser)
{
    qCDebug(lcNotifierInterface).noquote() << "Received notice from notifier:" << loggableText(notice);
    switch (notice.type) {
    case ZVXNotice::REQUEST_SIGNOUT:
        // Who signed the practice out, for later; any local user may.
        if (m_requestLines.admit("sign-out", peerUser, lcNotifierInterface()))
            qCInfo(lcNotifierInterface).noquote()
                << QStringLiteral("Sign-out requested on the notifier socket by %1").arg(peerText(peerUser));
        Q_EMIT signOutRequested();
        break;
    case ZVXNotice::REQUEST_STATE:
        Q_EMIT cloudStateRequested();
        break;
    case ZVXNotice::INIT_LOGIN_SEQUENCE: {
        const QString state = notice.data.value(kState).toString();
        const QString challenge = notice.data.value(kChallenge).toString();
        if (state.size() > MaxLoginStateLength || challenge.size() > MaxCodeVerifierLength) {
            qCWarning(lcNotifierInterface) << "Refused a login sequence with a state of" << state.size()
                                           << "and a code verifier of" << challenge.size() << "characters";
            break;
        }
        // Who started a sign-in, perhaps into another account; the state
        // and the verifier stay out of the line.
        if (m_requestLines.admit("login sequence", peerUser, lcNotifierInterface()))
            qCInfo(lcNotifierInterface).noquote()
                << QStringLiteral("Login sequence started on the notifier socket by %1").arg(peerText(peerUser));
        // Stored by the receiver before the confirmation leaves, so the
        // browser's return always finds it.
        Q_EMIT loginSequenceStarted(state, challenge);
        QVariantMap confirmation = notice.data;
        if (m_loopbackPort > 0)
            confirmation.insert(QStringLiteral("port"), m_loopbackPort);
        send(ZVXNotice(ZVXNotice::CONFIRM_INIT_LOGN_SEQUENCE, confirmation));
        break;
    }
    case ZVXNotice::REQUEST_WORST_THINGSTATE:
        Q_EMIT worstThingStateRequested();
        break;
    default:
        qCWarning(lcNotifierInterface).noquote()
            << "Received unhandled notice from notifier. This might be a transmission error. Data:"
            << loggableText(notice);
        break;
    }
}

void NotifierInterface::send(const ZVXNotice &notice)
{
    if (!isOpen())
        return;
    qCDebug(lcNotifierInterface).noquote() << "Sending notice to notifier:" << loggableText(notice);
    write(notice, "a notice");
}

void NotifierInterface::sendCloudState(bool isConnected, bool isAuth, bool isRefreshTokenEmpty)
{
    if (!isOpen())
        return;
    const ZVXNotice notice(ZVXNotice::PROVIDE_STATE,
                           {{QStringLiteral("ZorvexConnector"),
                             QVariantMap{{QStringLiteral("isAuth"), isAuth},
                                         {QStringLiteral("isConnected"), isConnected},
                                         {QStringLiteral("isRefreshTokenEmpty"), isRefreshTokenEmpty}}}});
    write(notice, "the cloud state");
}

void NotifierInterface::sendWorstThingState(QString state)
{
    if (!isOpen())
        return;
    send(ZVXNotice(ZVXNotice::PROVIDE_WORST_THINGSTATE, {{kState, state}}));
}
