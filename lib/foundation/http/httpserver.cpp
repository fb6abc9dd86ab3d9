#include "httpserver.h"
#include "httpconnection_p.h"

#include "acceptgate.h"
#include "httpworkqueue.h"
#include "logburst.h"
#include "platform/unreadinput.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcZvxHttp, "zvx.http")

namespace {

// Requests answered but not yet written; reading stops while this many wait,
// so a client that pipelines without reading cannot make us buffer forever.
constexpr int kMaxQueuedRequests = 16;
// What the socket reads from the kernel at a time: little while heads come
// (a refused request's body is not pulled in), more once a request whose
// body is taken has begun.
constexpr qint64 kHeadReadBuffer = 16 * 1024;
constexpr qint64 kSocketReadBuffer = 256 * 1024;
// Unparsed input held per connection.
constexpr qint64 kMaxBufferedInput = 64 * 1024;
// A body from this size on is handed to the socket shared, not copied after
// its head: several full segments follow the head, so none waits on it.
constexpr qint64 kSharedBodySize = 256 * 1024;
// The kernel's send buffer of a connection, fixed (the kernel doubles it).
// Left to grow, it takes up to 4 MiB of answers from a client that reads
// none: output the total bound never sees, copied by the port's thread.
// Ample for a local client that reads.
constexpr int kSocketSendBuffer = 128 * 1024;
// Connections taken in one pass of the event loop.
constexpr int kAcceptsPerPass = 32;
// Connections whose client had already closed without a word, closed at
// once in a pass besides those: a client that connects and closes in a
// loop must not fill the backlog ahead of the others.
constexpr int kClosedUnheardPerPass = 512;

// Orders connections by when they began to wait for a request.
quint64 nextWaitingMark()
{
    static std::atomic<quint64> mark{0};
    return ++mark;
}

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

QByteArray reasonPhrase(int status)
{
    const char *text = http_status_str(static_cast<http_status>(status));
    return text && qstrcmp(text, "<unknown>") != 0 ? QByteArray(text) : QByteArrayLiteral("Unknown");
}

} // namespace

// ---- HttpRequest ----------------------------------------------------------

HttpRequest::HttpRequest(QObject *parent)
    : QObject(parent)
{
}

void HttpRequest::collectData(int atMost)
{
    m_collecting = true;
    m_collectLimit = atMost < 0 ? std::numeric_limits<qint64>::max() : atMost;
}

void HttpRequest::appendBody(const char *at, size_t length)
{
    const QByteArray chunk(at, static_cast<qsizetype>(length));
    if (m_collecting) {
        const qint64 room = m_collectLimit - m_body.size();
        if (room > 0)
            m_body.append(chunk.left(static_cast<qsizetype>(qMin<qint64>(room, chunk.size()))));
    }
    Q_EMIT data(chunk);
}

// ---- HttpResponse ---------------------------------------------------------

HttpResponse::HttpResponse(HttpConnection *connection)
    : QObject(connection)
    , m_connection(connection)
{
}

void HttpResponse::addHeader(const QByteArray &name, const QByteArray &value)
{
    if (name.isEmpty() || hasLineBreak(name) || hasLineBreak(value) || name.contains(':')) {
        qCWarning(lcZvxHttp) << "Refused a response header with a line break or an invalid name";
        return;
    }
    for (auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &header : m_headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

void HttpResponse::write(const QByteArray &data)
{
    if (!m_ended)
        m_body.append(data);
}

void HttpResponse::end(const QByteArray &data)
{
    if (m_ended)
        return;
    m_body.append(data);
    m_ended = true;
    m_connection->flush();
}

int HttpResponse::connectionPipeline() const
{
    return m_connection->pipelineDepth();
}

bool HttpResponse::isBodyless() const
{
    return m_status == 204 || m_status == 304 || (m_status >= 100 && m_status < 200);
}

QByteArray HttpResponse::serializeHead(bool keepAlive, bool http10) const
{
    QByteArray out;
    out.reserve(256);
    out += "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + reasonPhrase(m_status) + "\r\n";
    bool hasContentType = false;
    for (const auto &header : m_headers) {
        const QByteArray lower = header.first.toLower();
        // Framing is ours: the body is always sent whole with its length.
        if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
            continue;
        hasContentType = hasContentType || lower == "content-type";
        out += header.first + ": " + header.second + "\r\n";
    }
    // Bodies may echo the request URL: never let a browser sniff them as HTML.
    if (!hasContentType && !m_body.isEmpty())
        out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    if (!isBodyless())
        out += "Content-Length: " + QByteArray::number(m_body.size()) + "\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    else if (http10)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

// ---- HttpConnection -------------------------------------------------------

HttpConnection::HttpConnection(QTcpSocket *socket, HttpServer::Handler handler, const Settings &settings,
                               QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(std::move(handler))
    , m_lines(settings.lines)
    , m_maxBodySize(settings.maxBodySize)
    , m_outputChanged(settings.outputChanged)
    , m_inputChanged(settings.inputChanged)
    , m_outputProgressMs(monotonicMs())
    , m_inputProgressMs(m_outputProgressMs)
{
    waitFromNow();
    m_timer.setSingleShot(true);
    m_timer.setInterval(settings.requestTimeoutMs);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::timedOut);
    m_timer.start();
    // A client that connects has its request ready: the first head is due
    // from now on, not from its first byte.
    m_headTimer.setSingleShot(true);
    m_headTimer.setInterval(settings.headTimeoutMs);
    connect(&m_headTimer, &QTimer::timeout, this, &HttpConnection::headTimedOut);
    m_headTimer.start();
    socket->setParent(this);
    socket->setReadBufferSize(kHeadReadBuffer);
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::readInput);
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_offering)
            return;
        noteOutput();
        if (m_readPaused && m_socket->bytesToWrite() <= HttpServer::MaxPendingOutput / 2
            && m_queue.size() < kMaxQueuedRequests && !m_parsing) {
            m_readPaused = false;
            readInput();
        }
    });
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            qCDebug(lcZvxHttp) << "Connection error:" << m_socket->errorString();
    });
}

HttpConnection::~HttpConnection()
{
    if (m_heldOutput != 0 && m_outputChanged)
        m_outputChanged(-m_heldOutput);
    if (m_heldInput != 0 && m_inputChanged)
        m_inputChanged(-m_heldInput);
}

void HttpConnection::send(const QByteArray &bytes, bool answer)
{
    const qint64 written = m_socket->write(bytes);
    if (written > 0)
        m_written += written;
    if (answer)
        m_answerEnds.append(m_written);
}

void HttpConnection::noteOutput()
{
    const qint64 held = m_evicted ? 0 : m_socket->bytesToWrite();
    if (!m_evicted) {
        const qint64 taken = m_written - held;
        // The client took some, or output begins to wait.
        if (m_heldOutput == 0 && held > 0)
            m_takenAtBegin = m_taken;
        if (taken > m_taken || (m_heldOutput == 0 && held > 0))
            m_outputProgressMs = monotonicMs();
        m_taken = taken;
        while (!m_answerEnds.isEmpty() && m_answerEnds.first() <= taken)
            m_answerEnds.removeFirst();
    }
    const qint64 delta = held - m_heldOutput;
    m_heldOutput = held;
    if (delta != 0 && m_outputChanged)
        m_outputChanged(delta);
}

qint64 HttpConnection::outputOnItsWay(qint64 nowMs, qint64 graceMs) const
{
    if (m_evicted || m_heldOutput == 0 || m_answerEnds.isEmpty() || nowMs - m_outputProgressMs >= graceMs)
        return 0;
    return qMin(m_heldOutput, m_answerEnds.first() - m_taken);
}

void HttpConnection::noteInput()
{
    if (m_parsing)
        return; // noted once the parse is over
    qint64 held = 0;
    if (!m_evicted) {
        held = m_input.capacity() + m_socket->bytesAvailable();
        for (const Exchange &exchange : std::as_const(m_queue))
            held += exchange.request->m_body.capacity();
    }
    if (held > m_heldInput)
        m_inputProgressMs = monotonicMs();
    const qint64 delta = held - m_heldInput;
    m_heldInput = held;
    if (delta != 0 && m_inputChanged)
        m_inputChanged(delta);
}

void HttpConnection::shedInput()
{
    if (m_closing || m_parsing)
        return;
    refuse(503, reasonPhrase(503), true);
    // Nothing more is read: what waits unread goes now.
    m_socket->skip(m_socket->bytesAvailable());
    noteInput();
}

void HttpConnection::waitFromNow()
{
    m_waitingSince = nextWaitingMark();
    m_waitingClock.start();
}

bool HttpConnection::isBusy() const
{
    if (m_evicted)
        return false;
    for (const Exchange &exchange : m_queue) {
        if (exchange.complete)
            return true;
    }
    return m_socket->bytesAvailable() > 0 || Platform::unreadInput(m_socket->socketDescriptor()) > 0;
}

void HttpConnection::evict()
{
    if (m_evicted)
        return;
    m_evicted = true;
    m_closing = true;
    m_timer.stop();
    m_headTimer.stop();
    m_socket->abort();
    noteOutput();
    noteInput();
    deleteLater();
}

HttpConnection::Exchange *HttpConnection::current()
{
    return m_inMessage && !m_queue.isEmpty() ? &m_queue.last() : nullptr;
}

void HttpConnection::readInput()
{
    takeInput();
    noteInput();
}

void HttpConnection::takeInput()
{
    if (m_closing) {
        // Dropped unkept. An honest client refused stops sending soon after
        // the answer, with at most a body in flight; one that goes on past
        // that is cut off once its answers are out, as it would otherwise
        // cost the port a read for every byte until the time-out.
        m_dropped += qMax<qint64>(0, m_socket->skip(m_socket->bytesAvailable()));
        if (m_dropped > m_maxBodySize + m_socket->readBufferSize() && m_queue.isEmpty()
            && m_socket->bytesToWrite() == 0)
            m_socket->abort();
        return;
    }
    // Takes input only as fast as it is answered: a client that pipelines
    // without reading its answers is left waiting in the kernel.
    for (int round = 0; round < 64; ++round) {
        if (m_queue.size() >= kMaxQueuedRequests) {
            m_readPaused = true; // resumed by flush()
            return;
        }
        if (m_socket->bytesToWrite() > HttpServer::MaxPendingOutput) {
            m_readPaused = true; // resumed once the client has taken its answers
            return;
        }
        const qint64 room = qMin(kMaxBufferedInput - m_input.size(), m_socket->bytesAvailable());
        if (room > 0)
            m_input.append(m_socket->read(room));
        if (m_input.isEmpty() || m_parsing)
            return;
        parseInput();
        if (m_closing || m_readPaused || m_socket->bytesAvailable() == 0)
            return;
    }
    // Fairness to the other connections: the rest comes at the next turn.
    QMetaObject::invokeMethod(this, &HttpConnection::readInput, Qt::QueuedConnection);
}

void HttpConnection::parseInput()
{
    if (m_parsing)
        return;
    m_parsing = true;
    // Input parsed whole is freed, not kept at its size for the next read.
    const auto dropParsed = [this](size_t parsed) {
        if (static_cast<qsizetype>(parsed) >= m_input.size())
            m_input.clear();
        else
            m_input.remove(0, static_cast<qsizetype>(parsed));
    };
    while (!m_closing && !m_input.isEmpty() && m_queue.size() < kMaxQueuedRequests
           && m_socket->bytesToWrite() <= HttpServer::MaxPendingOutput) {
        const size_t parsed = http_parser_execute(&m_parser, &parserSettings(), m_input.constData(),
                                                  static_cast<size_t>(m_input.size()));
        const auto error = static_cast<http_errno>(m_parser.http_errno);
        if (m_closing)
            break; // a closing response was written; the rest is not read
        if (error == HPE_PAUSED) {
            http_parser_pause(&m_parser, 0);
            dropParsed(parsed);
            continue;
        }
        if (error != HPE_OK) {
            if (m_failStatus == 413) {
                if (!m_lines || m_lines->admit("body too large", lcZvxHttp()))
                    qCWarning(lcZvxHttp) << "Refused a request body over" << m_maxBodySize << "bytes";
                refuse(413, "Payload Too Large");
            } else if (m_failStatus == 400) {
                refuse(400, "Bad Request"); // logged where it was found
            } else {
                if (!m_lines || m_lines->admit("malformed", lcZvxHttp()))
                    qCWarning(lcZvxHttp).noquote() << "Malformed request refused:" << http_errno_name(error) << "-"
                                                   << http_errno_description(error);
                refuse(400, "Bad Request");
            }
            break;
        }
        dropParsed(parsed);
    }
    if (!m_input.isEmpty() && !m_closing)
        m_readPaused = true;
    m_parsing = false;
}

void HttpConnection::refuse(int status, const QByteArray &reason, bool retryLater)
{
    m_closing = true;
    m_input.clear();
    // The request in progress is dropped: its handler never sees its end.
    if (current()) {
        Exchange dropped = m_queue.takeLast();
        dropped.request->deleteLater();
        dropped.response->deleteLater();
    }
    m_inMessage = false;
    Exchange refusal;
    refusal.request = new HttpRequest(this);
    refusal.response = new HttpResponse(this);
    refusal.complete = true;
    refusal.keepAlive = false;
    refusal.response->m_status = status;
    refusal.response->m_body = reason;
    if (retryLater)
        refusal.response->addHeader("Retry-After", QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    refusal.response->m_ended = true;
    m_queue.append(refusal);
    flush();
}

void HttpConnection::headTimedOut()
{
    if (m_closing)
        return;
    if (m_inMessage) {
        if (!m_lines || m_lines->admit("head timeout", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Request head not complete within" << m_headTimer.interval() << "ms";
        refuse(408, "Request Timeout");
    } else if (m_queue.isEmpty()) {
        // Connected and sent nothing.
        if (!m_lines || m_lines->admit("head missing", lcZvxHttp()))
            qCDebug(lcZvxHttp) << "Closing a connection that sent no request within" << m_headTimer.interval() << "ms";
        m_closing = true;
        m_socket->disconnectFromHost();
        m_timer.start();
    }
}

void HttpConnection::timedOut()
{
    if (m_closing) {
        // Closing waits for the written answers: a client that does not
        // take them is cut off.
        if (m_queue.isEmpty())
            m_socket->abort();
        return;
    }
    if (m_inMessage) {
        if (!m_lines || m_lines->admit("request timeout", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Request not complete within" << m_timer.interval() << "ms";
        refuse(408, "Request Timeout");
    } else {
        if (!m_lines || m_lines->admit("idle", lcZvxHttp()))
            qCDebug(lcZvxHttp) << "Closing an idle connection";
        m_closing = true;
        m_socket->disconnectFromHost();
        m_timer.start();
    }
}

void HttpConnection::flush()
{
    bool wrote = false;
    while (!m_queue.isEmpty()) {
        const Exchange &head = m_queue.first();
        if (!head.complete || !head.response->m_ended)
            break;
        const Exchange done = m_queue.takeFirst();
        if (m_socket->state() == QAbstractSocket::ConnectedState) {
            const bool waiting = m_socket->bytesToWrite() > 0;
            const QByteArray status = done.response->serializeHead(done.keepAlive, done.http10);
            const QByteArray &body = done.response->m_body;
            const bool withBody = !done.head && !done.response->isBodyless() && !body.isEmpty();
            const bool shared = withBody && body.size() >= kSharedBodySize;
            if (!withBody) {
                send(status, true);
            } else if (!shared) {
                // One write: a small body after its head in a segment of
                // its own would wait for the head's acknowledgement.
                send(status + body, true);
            } else {
                send(status, false);
                send(body, true);
            }
            // A large answer is offered to the kernel now, not in a later
            // turn, and counted once both its parts are: whether its client
            // takes it shows before the total bound looks at it.
            if (!waiting && (shared || m_socket->bytesToWrite() > HttpServer::MaxPendingOutput)) {
                // Not read further from within: reading resumes below.
                m_offering = true;
                m_socket->flush();
                m_offering = false;
                noteOutput();
            }
        }
        wrote = true;
        Q_EMIT done.response->done(!done.keepAlive);
        done.request->deleteLater();
        done.response->deleteLater();
        if (!done.keepAlive) {
            // Nothing after a closing response is answered.
            for (const Exchange &rest : std::as_const(m_queue)) {
                rest.request->deleteLater();
                rest.response->deleteLater();
            }
            m_queue.clear();
            m_closing = true;
            break;
        }
    }
    if (wrote) {
        noteOutput();
        noteInput(); // the bodies of the requests answered
    }
    if (m_evicted)
        return; // gave way to the others for what it holds
    if (m_closing && m_queue.isEmpty()) {
        // Closing a socket that still has unread input makes the kernel reset
        // the connection, and the client may lose the answer just sent (a
        // refusal to a client that keeps sending). So the write side is shut
        // once the answer is out; what still comes is read and dropped until
        // the client closes too, or the time-out aborts.
        m_socket->flush();
        if (m_socket->bytesToWrite() == 0 && m_socket->socketDescriptor() != -1)
            ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        else
            m_socket->disconnectFromHost();
        m_timer.start();
        return;
    }
    if (wrote && m_queue.isEmpty() && !m_inMessage) {
        m_timer.start(); // idle from here
        waitFromNow();
    }
    // Reading paused while the queue was full: go on with what is waiting.
    if (wrote && m_readPaused && m_queue.size() < kMaxQueuedRequests && !m_parsing
        && m_socket->bytesToWrite() <= HttpServer::MaxPendingOutput) {
        m_readPaused = false;
        QMetaObject::invokeMethod(this, &HttpConnection::readInput, Qt::QueuedConnection);
    }
}

void HttpConnection::commitHeader()
{
    if (m_field.isEmpty())
        return;
    const QByteArray name = m_field.toLower();
    HttpRequest *request = current()->request;
    auto it = request->m_headers.find(name);
    if (it == request->m_headers.end())
        request->m_headers.insert(name, m_value.trimmed());
    else
        it.value() += ", " + m_value.trimmed();
    m_field.clear();
    m_value.clear();
}

int HttpConnection::onMessageBegin(http_parser *parser)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    Exchange exchange;
    exchange.request = new HttpRequest(self);
    exchange.request->m_remoteAddress = self->m_socket->peerAddress();
    exchange.response = new HttpResponse(self);
    self->m_queue.append(exchange);
    self->m_inMessage = true;
    self->m_headComplete = false;
    self->m_timer.start(); // the whole request must arrive in time
    // The first head is due since the accept; a later one from its first byte.
    if (!self->m_headTimer.isActive())
        self->m_headTimer.start();
    self->m_field.clear();
    self->m_value.clear();
    self->m_lastWasValue = false;
    self->m_bodySize = 0;
    self->m_rejectStatus = 0;
    return 0;
}

int HttpConnection::onUrl(http_parser *parser, const char *at, size_t length)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    self->current()->request->m_rawUrl.append(at, static_cast<qsizetype>(length));
    return 0;
}

int HttpConnection::onHeaderField(http_parser *parser, const char *at, size_t length)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    if (self->m_lastWasValue)
        self->commitHeader();
    self->m_lastWasValue = false;
    self->m_field.append(at, static_cast<qsizetype>(length));
    return 0;
}

int HttpConnection::onHeaderValue(http_parser *parser, const char *at, size_t length)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    self->m_lastWasValue = true;
    self->m_value.append(at, static_cast<qsizetype>(length));
    return 0;
}

int HttpConnection::onHeadersComplete(http_parser *parser)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    self->commitHeader();
    self->m_headComplete = true;
    self->m_headTimer.stop();
    Exchange *exchange = self->current();
    HttpRequest *request = exchange->request;
    request->m_method = http_method_str(static_cast<http_method>(parser->method));
    request->m_url = QUrl::fromEncoded(request->m_rawUrl, QUrl::TolerantMode);
    exchange->http10 = parser->http_major == 1 && parser->http_minor == 0;
    exchange->head = parser->method == HTTP_HEAD;

    // No protocol switch is offered (CONNECT counts as one); refused before
    // any handler sees the request.
    if (parser->upgrade) {
        if (!self->m_lines || self->m_lines->admit("upgrade", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Refused a protocol upgrade";
        self->m_failStatus = 400;
        return -1;
    }

    if (parser->content_length != std::numeric_limits<uint64_t>::max()
        && parser->content_length > static_cast<uint64_t>(self->m_maxBodySize)) {
        self->m_failStatus = 413;
        return -1;
    }
    const QByteArray host = request->header("host");
    if (!HttpServer::isLoopbackHost(host)) {
        // Against DNS rebinding: a web page must not reach us under a
        // name of its own.
        if (!self->m_lines || self->m_lines->admit("foreign host", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Refused a request for the host" << host.left(100);
        self->m_rejectStatus = 403;
        return 0;
    }
    if (request->header("expect").compare("100-continue", Qt::CaseInsensitive) == 0
        && self->m_queue.size() == 1)
        self->send("HTTP/1.1 100 Continue\r\n\r\n", false);
    if ((parser->flags & F_CHUNKED) || (parser->content_length > 0 && parser->content_length != std::numeric_limits<uint64_t>::max()))
        self->m_socket->setReadBufferSize(kSocketReadBuffer); // a body is taken
    if (self->m_handler)
        self->m_handler(request, exchange->response);
    return 0;
}

int HttpConnection::onBody(http_parser *parser, const char *at, size_t length)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    self->m_bodySize += static_cast<qint64>(length);
    if (self->m_bodySize > self->m_maxBodySize) {
        self->m_failStatus = 413;
        return -1;
    }
    if (self->m_rejectStatus == 0)
        self->current()->request->appendBody(at, length);
    return 0;
}

int HttpConnection::onMessageComplete(http_parser *parser)
{
    auto *self = static_cast<HttpConnection *>(parser->data);
    Exchange *exchange = self->current();
    exchange->complete = true;
    exchange->keepAlive = http_should_keep_alive(parser) != 0;
    self->m_inMessage = false;
    self->m_timer.stop(); // its answer may take as long as it needs
    HttpRequest *request = exchange->request;
    HttpResponse *response = exchange->response;
    request->m_complete = true;
    if (self->m_rejectStatus != 0) {
        response->m_status = self->m_rejectStatus;
        response->end("Forbidden");
    } else {
        Q_EMIT request->end();
        self->flush();
    }
    // Full queue, or answers piling up for a client that does not read:
    // parse nothing more until it catches up.
    if (self->m_queue.size() >= kMaxQueuedRequests || self->m_socket->bytesToWrite() > HttpServer::MaxPendingOutput)
        http_parser_pause(parser, 1);
    return 0;
}

const http_parser_settings &HttpConnection::parserSettings()
{
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_message_begin = &HttpConnection::onMessageBegin;
        s.on_url = &HttpConnection::onUrl;
        s.on_header_field = &HttpConnection::onHeaderField;
        s.on_header_value = &HttpConnection::onHeaderValue;
        s.on_headers_complete = &HttpConnection::onHeadersComplete;
        s.on_body = &HttpConnection::onBody;
        s.on_message_complete = &HttpConnection::onMessageComplete;
        return s;
    }();
    return settings;
}

// ---- HttpServer -----------------------------------------------------------

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_gate(new AcceptGate(lcZvxHttp(), [this](bool accepting) { updateNotifier(accepting); }, this))
    , m_roomRetry(new QTimer(this))
    , m_lines(new LogBurst)
    , m_outputRetry(new QTimer(this))
{
    m_gate->setMaxConnections(DefaultMaxConnections);
    m_gate->setWatchAtCap(true);
    // Connections that waited meanwhile are taken now.
    connect(m_gate, &AcceptGate::reopened, this, &HttpServer::acceptConnections);
    m_roomRetry->setSingleShot(true);
    m_roomRetry->setInterval(MakeRoomRetryMs);
    connect(m_roomRetry, &QTimer::timeout, this, &HttpServer::makeRoom);
    m_outputRetry->setSingleShot(true);
    m_outputRetry->setInterval(m_stallGraceMs);
    connect(m_outputRetry, &QTimer::timeout, this, &HttpServer::shedOutput);
}

void HttpServer::setStallGrace(int ms)
{
    m_stallGraceMs = qMax(1, ms);
    m_outputRetry->setInterval(m_stallGraceMs);
}

HttpServer::~HttpServer()
{
    // The connections log through the burst: they go first.
    qDeleteAll(findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly));
    delete m_lines;
}

void HttpServer::updateNotifier(bool accepting)
{
    if (accepting)
        m_roomRetry->stop();
    // At the cap the listening socket is still watched, to learn that a
    // client waits; not while a pause for want of resources lasts.
    const bool watched = m_gate->watchesListener(accepting);
    if (m_notifier)
        m_notifier->setEnabled(watched);
}

void HttpServer::listenerReadable()
{
    if (!m_server->isListening())
        return;
    if (m_gate->isFull() && !m_gate->isRetryPending()) {
        if (!m_gate->clientWaitsAtCap(int(m_server->socketDescriptor())))
            return;
        m_notifier->setEnabled(false);
        makeRoom();
        return;
    }
    acceptConnections();
}

void HttpServer::makeRoom()
{
    if (!m_server->isListening() || !m_gate->isFull() || m_gate->isRetryPending())
        return;
    if (!AcceptGate::clientWaits(int(m_server->socketDescriptor()))) {
        // The waiting client went: watch for the next one.
        m_gate->watchAgain();
        updateNotifier(false);
        return;
    }
    HttpConnection *longest = nullptr;
    for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection->isClosed() || connection->isBusy())
            continue;
        if (!longest || connection->waitingSince() < longest->waitingSince())
            longest = connection;
    }
    if (!longest) {
        // Every connection has an answer in the making: one may give way
        // once its answer is out.
        m_roomRetry->start();
        return;
    }
    if (m_lines->admit("make room", lcZvxHttp()))
        qCWarning(lcZvxHttp).noquote()
            << QStringLiteral("Serving the most connections (%1) and another client waits: closing the one that has "
                              "waited %2 ms for a request%3")
                   .arg(m_gate->maxConnections())
                   .arg(longest->waitingMs())
                   .arg(longest->isInHead() ? QStringLiteral(" whose head is still coming") : QString());
    // Its slot frees as it goes; the waiting client is taken then.
    longest->evict();
}

void HttpServer::outputChanged(qint64 delta)
{
    m_heldOutput += delta;
    if (delta > 0 && m_heldOutput > m_maxTotalOutput)
        shedOutput();
}

void HttpServer::shedOutput()
{
    if (m_heldOutput <= m_maxTotalOutput)
        return;
    const qint64 now = monotonicMs();
    struct Held
    {
        HttpConnection *connection;
        qint64 onItsWay;
        qint64 stalledMs;
        qint64 taken;
    };
    std::vector<Held> held;
    for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection->heldOutput() > 0 && !connection->isClosed())
            held.push_back({connection, connection->outputOnItsWay(now, m_stallGraceMs), connection->outputStalledMs(now),
                            connection->outputTaken()});
    }
    // Answers on their way to clients that take them have a bound of their
    // own, the clients that took most first, then the latest takers (and one
    // at any size): a prompt reader's answer is sent whole, and clients that
    // take a first gulp into the kernel's buffers and no more hold no more
    // for all their number.
    std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) {
        return a.taken != b.taken ? a.taken > b.taken : a.stalledMs < b.stalledMs;
    });
    qint64 onTheirWay = 0;
    for (Held &entry : held) {
        if (entry.onItsWay > 0 && (onTheirWay == 0 || onTheirWay + entry.onItsWay <= m_maxTotalOutput))
            onTheirWay += entry.onItsWay;
        else
            entry.onItsWay = 0;
    }
    // Each connection leaves at most its own allowance and one round of
    // answers unread: a few give way at most.
    while (m_heldOutput - onTheirWay > m_maxTotalOutput) {
        // Clients that took least first, then unread bytes times how long
        // the client has taken none.
        Held *most = nullptr;
        double mostHeld = 0;
        for (Held &entry : held) {
            const qint64 unread = entry.connection->heldOutput() - entry.onItsWay;
            const double weight = double(unread) * double(entry.stalledMs + 1);
            if (unread > 0
                && (!most || entry.taken < most->taken || (entry.taken == most->taken && weight > mostHeld))) {
                most = &entry;
                mostHeld = weight;
            }
        }
        if (!most)
            break;
        if (m_lines->admit("output bound", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Connections hold %1 bytes of answers their clients have not taken (at most %2): "
                                  "closing the one that holds the most unread the longest, %3 bytes for %4 ms")
                       .arg(m_heldOutput)
                       .arg(m_maxTotalOutput)
                       .arg(most->connection->heldOutput() - most->onItsWay)
                       .arg(most->stalledMs);
        onTheirWay -= most->onItsWay;
        most->onItsWay = 0;
        most->connection->evict();
    }
    // Over the bound with answers on their way: looked at again once their
    // clients have had time to take them.
    if (m_heldOutput > m_maxTotalOutput && !m_outputRetry->isActive())
        m_outputRetry->start();
}

void HttpServer::inputChanged(qint64 delta)
{
    m_heldInput += delta;
    if (delta > 0 && m_heldInput > m_maxTotalInput)
        shedInput();
}

void HttpServer::shedInput()
{
    const qint64 now = monotonicMs();
    while (m_heldInput > m_maxTotalInput) {
        // Held bytes times how long the client has sent nothing more: one
        // that sends its request at once ranks below one that holds a part.
        HttpConnection *most = nullptr;
        double mostHeld = 0;
        for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
            if (connection->isClosing() || connection->heldInput() == 0)
                continue;
            const double held = double(connection->heldInput()) * double(connection->inputStalledMs(now) + 1);
            if (!most || held > mostHeld) {
                most = connection;
                mostHeld = held;
            }
        }
        if (!most)
            return; // what is held is answered or dropped as its connection closes
        if (m_lines->admit("input bound", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Connections hold %1 bytes of requests (at most %2): refusing the one that has held "
                                  "the most the longest, %3 bytes for %4 ms, with 503")
                       .arg(m_heldInput)
                       .arg(m_maxTotalInput)
                       .arg(most->heldInput())
                       .arg(most->inputStalledMs(now));
        const qint64 before = m_heldInput;
        most->shedInput();
        if (m_heldInput >= before)
            return; // in the midst of its parse: never loops
    }
}

bool HttpServer::listen(const QHostAddress &address, quint16 port, Handler handler)
{
    m_handler = std::move(handler);
    m_server->setListenBacklogSize(ListenBacklog);
    if (!m_server->listen(address, port)) {
        qCWarning(lcZvxHttp) << "Cannot listen on" << address.toString() << port << "-"
                             << m_server->errorString();
        return false;
    }
    // QTcpServer would accept up to its pending limit at each wake-up, past
    // any cap or reserve; it only listens.
    m_server->pauseAccepting();
    m_notifier = new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, this);
    updateNotifier(m_gate->isOpen());
    connect(m_notifier, &QSocketNotifier::activated, this, &HttpServer::listenerReadable);
    return true;
}

void HttpServer::setMaxConnections(int count)
{
    m_gate->setMaxConnections(count);
}

int HttpServer::connectionCount() const
{
    return m_gate->connectionCount();
}

void HttpServer::setDescriptorReserve(long count)
{
    m_gate->setDescriptorReserve(count);
}

bool HttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 HttpServer::serverPort() const
{
    return m_server->serverPort();
}

QString HttpServer::errorString() const
{
    return m_server->errorString();
}

void HttpServer::acceptConnections()
{
    if (!m_server->isListening())
        return;
    const int listening = int(m_server->socketDescriptor());
    // Bounded, so that connections taken meanwhile are served (or closed)
    // between passes; the listening socket's readiness brings the rest.
    int closedUnheard = 0;
    for (int taken = 0; taken < kAcceptsPerPass;) {
        const int descriptor = m_gate->acceptNext([listening](int *error) {
            const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            *error = errno;
            return accepted;
        });
        if (descriptor < 0)
            return;
        // Nothing to answer, and a socket with its objects would cost far
        // more than the client's connect did.
        char peek = 0;
        if (::recv(descriptor, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            ::close(descriptor);
            if (++closedUnheard >= kClosedUnheardPerPass)
                return;
            continue;
        }
        ++taken;
        if (::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof(kSocketSendBuffer)) != 0
            && m_lines->admit("send buffer", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Cannot fix the send buffer of a connection:" << qt_error_string(errno);
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            qCWarning(lcZvxHttp) << "Cannot take an accepted connection:" << socket->errorString();
            ::close(descriptor);
            delete socket;
            continue;
        }
        m_gate->opened();
        HttpConnection::Settings settings;
        settings.requestTimeoutMs = m_requestTimeoutMs;
        settings.headTimeoutMs = m_headTimeoutMs;
        settings.maxBodySize = m_maxBodySize;
        settings.lines = m_lines;
        settings.outputChanged = [this](qint64 delta) { outputChanged(delta); };
        settings.inputChanged = [this](qint64 delta) { inputChanged(delta); };
        auto *connection = new HttpConnection(socket, m_handler, settings, this);
        connect(connection, &QObject::destroyed, m_gate, &AcceptGate::closed);
    }
}

bool HttpServer::isLoopbackHost(const QByteArray &hostHeader)
{
    QByteArray host = hostHeader.trimmed();
    QByteArray port;
    if (host.startsWith('[')) {
        const int close = host.indexOf(']');
        if (close < 0)
            return false;
        const QByteArray rest = host.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                return false;
            port = rest.mid(1);
        }
        host = host.mid(1, close - 1);
        if (host != "::1")
            return false;
    } else {
        const int colon = host.lastIndexOf(':');
        if (colon >= 0) {
            port = host.mid(colon + 1);
            host = host.left(colon);
        }
        if (host != "127.0.0.1" && host.compare("localhost", Qt::CaseInsensitive) != 0)
            return false;
    }
    for (char c : std::as_const(port)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}
