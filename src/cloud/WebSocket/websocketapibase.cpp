/*
 * Drives one QWebSocket through opening, open and closing, tracked by flags that the socket's
 * signal handlers and the public methods share. open() sets the opening flag and starts the
 * handshake timer; the socket's connected signal completes it, while an error, a disconnect, the
 * timer or close() ends it in openingFailed(). A request that comes during a close is parked in
 * reopen and carried out by the disconnected handler. Received text passes through the private
 * object to the virtual handleIncomingMessage().
 */
#include "websocketapibase.h"

#include "cloudtls.h"
#include "logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QSslConfiguration>
#include <QTimer>
#include <QWebSocket>

#include <optional>
#include <utility>

Q_LOGGING_CATEGORY(lcZvxWebSockets, "websockets")

namespace {
constexpr int kOutgoingFrameSize = 32768;
constexpr int kDefaultHandshakeTimeoutMs = 30000;

// Enough of an incoming message to see what it is.
constexpr int kLoggedMessageChars = 4000;

// What the log may show of an outgoing message: its type and id. Start
// messages carry the access token, so the text itself never goes there.
QString describe(const QString &message)
{
    // Text that is no JSON object yields an empty object, so type and id come out empty and just
    // the length is left. For example {"type":"stop","id":"7"} is described as type=stop id=7
    // length=24.
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    return QStringLiteral("type=%1 id=%2 length=%3")
        .arg(object.value(QLatin1String("type")).toString(), object.value(QLatin1String("id")).toString())
        .arg(message.size());
}
} // namespace

class WebSocketApiBasePrivate : public QObject
{
    Q_OBJECT
public:
    WebSocketApiBasePrivate(const QString &url, AbstractAuthentication *authentication, WebSocketApiBase *q)
        : QObject(q)
        , q(q)
        , url(url)
        , socket(QString(), QWebSocketProtocol::Version13, this)
        , authentication(authentication)
    {
        handshakeTimer.setSingleShot(true);
        handshakeTimer.setInterval(QProcessEnvironment::systemEnvironment()
                                       .value(QStringLiteral("ZVX_REALTIME_HANDSHAKE_TIMEOUT"),
                                              QString::number(kDefaultHandshakeTimeoutMs))
                                       .toInt());
        // toInt() gives 0 for text that is no number, so "abc", "0" and "-5" all end up at 30000
        // ms.
        if (handshakeTimer.interval() <= 0)
            handshakeTimer.setInterval(kDefaultHandshakeTimeoutMs);
        connect(&handshakeTimer, &QTimer::timeout, this, [this] { openingFailed(QStringLiteral("handshake timed out")); });
    }

public Q_SLOTS:
    void handleIncomingMessage(const QString &message)
    {
        qCDebug(lcZvxWebSockets).noquote() << "receive from cloud" << Logger::quoted(message, kLoggedMessageChars);
        q->handleIncomingMessage(message);
    }

public:
    void openingFailed(const QString &reason)
    {
        // Several causes can report the same failure; the first one clears the flag and the later
        // ones stop here.
        if (!opening)
            return;
        // Cleared before abort(), which can make the socket signal a disconnect: that handler then
        // finds neither opening nor open set and does not report a second time.
        opening = false;
        handshakeTimer.stop();
        qCWarning(lcZvxWebSockets).noquote() << "Opening" << url << "failed:" << reason;
        socket.abort();
        // Comes last, so a slot that calls open() at once finds the flag cleared and the old
        // attempt aborted.
        Q_EMIT q->disconnected();
    }

    WebSocketApiBase *q;
    QString url;
    QWebSocket socket;
    AbstractAuthentication *authentication;
    QTimer handshakeTimer;
    bool opening = false;
    bool open = false;
    bool closing = false;
    // An opening asked for while the connection was still closing (a sign-in
    // to another organisation): carried out once the close is done, instead
    // of waiting for the next reconnection attempt.
    std::optional<QNetworkRequest> reopen;
};

WebSocketApiBase::WebSocketApiBase(const QString &realtimeUrl, AbstractAuthentication *authentication, QObject *parent)
    : QObject(parent)
    , d(new WebSocketApiBasePrivate(realtimeUrl, authentication, this))
{
    CloudTls::addConfiguredAuthorities();
    // Longer messages are split: a text of 70000 bytes goes out as three frames.
    d->socket.setOutgoingFrameSize(kOutgoingFrameSize);
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setProtocol(QSsl::SecureProtocols);
    d->socket.setSslConfiguration(ssl);

    connect(&d->socket, &QWebSocket::connected, this, [this] {
        d->opening = false;
        d->open = true;
        d->closing = false;
        d->handshakeTimer.stop();
        qCDebug(lcZvxWebSockets).noquote() << "Connected to " + d->url;
        Q_EMIT connected();
    });
    connect(&d->socket, &QWebSocket::disconnected, this, [this] {
        // A connection lost before the handshake finished is a failed opening, not the end of an
        // open connection.
        if (d->opening) {
            d->openingFailed(d->socket.errorString());
            return;
        }
        if (!d->open)
            return;
        // Both flags fall before the signal, so its slots see isOpen() as false and may open again
        // directly.
        d->open = false;
        d->closing = false;
        qCDebug(lcZvxWebSockets).noquote() << "Disconnected from " + d->url;
        Q_EMIT disconnected();
        // Taken after the signal: a close asked for meanwhile drops it.
        if (d->reopen) {
            // reopen is emptied before open() runs, so one parked request is carried out at most
            // once.
            const QNetworkRequest request = *std::exchange(d->reopen, std::nullopt);
            open(request);
        }
    });
    connect(&d->socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError) {
        if (d->opening)
            d->openingFailed(d->socket.errorString());
        else
            qCWarning(lcZvxWebSockets).noquote() << "Realtime socket error:" << d->socket.errorString();
    });
    connect(&d->socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
        // Never ignored: the opening fails.
        for (const QSslError &error : errors)
            qCWarning(lcZvxWebSockets).noquote() << "TLS error:" << error.errorString();
    });
    connect(&d->socket, &QWebSocket::textMessageReceived, d, &WebSocketApiBasePrivate::handleIncomingMessage);
}

WebSocketApiBase::~WebSocketApiBase()
{
    WebSocketApiBase::close();
}

// Stays true while a close is under way, until the socket reports that it is disconnected.
bool WebSocketApiBase::isOpen() const
{
    return d->open;
}

void WebSocketApiBase::sendMessage(const QString &message)
{
    // The message is dropped, not queued; the caller gets no result and has to send it again after
    // connected().
    if (!d->socket.isValid()) {
        qCWarning(lcZvxWebSockets) << "Tried to send websocket message, but socket isn't ready for reading/writing. "
                                      "This might be due to a network error.";
        return;
    }
    qCDebug(lcZvxWebSockets).noquote() << "send to cloud" << describe(message);
    d->socket.sendTextMessage(message);
}

void WebSocketApiBase::dropPendingOpening()
{
    d->reopen.reset();
}

void WebSocketApiBase::close()
{
    // Done first, so a close() that follows a parked open() wins and the disconnected handler does
    // not connect again.
    dropPendingOpening();
    if (d->opening) {
        d->openingFailed(QStringLiteral("closed while opening"));
        return;
    }
    if (d->socket.isValid()) {
        // open stays set until the socket disconnects; closing is what lets open() tell a
        // connection being closed from one in use.
        d->closing = d->open;
        d->socket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    }
}

void WebSocketApiBase::handleIncomingMessage(const QString &)
{
}

void WebSocketApiBase::open(const QNetworkRequest &request)
{
    if (d->opening)
        return;
    // On a connection in use the call has no effect. During a close, a later request replaces the
    // parked one.
    if (d->open) {
        // Closing, the socket is still open until the server has answered
        // the close; the new opening waits for that.
        if (d->closing)
            d->reopen = request;
        return;
    }
    if (!CloudTls::isAllowed(request.url())) {
        refuseOpening(QStringLiteral("the realtime address must use wss (ws only to a loopback host)"));
        return;
    }
    // Set before the socket starts, because the error and disconnected handlers report a failed
    // opening only while this flag is set.
    d->opening = true;
    d->handshakeTimer.start();
    d->socket.open(request);
}

void WebSocketApiBase::refuseOpening(const QString &reason)
{
    // openingFailed() acts only while this flag is set; until it has run, further open() calls
    // return early.
    d->opening = true;
    // Reported from the event loop, like any other failed opening.
    QTimer::singleShot(0, d, [this, reason] { d->openingFailed(reason); });
}

QString WebSocketApiBase::url() const
{
    return d->url;
}

AbstractAuthentication *WebSocketApiBase::authentication() const
{
    return d->authentication;
}

#include "websocketapibase.moc"
