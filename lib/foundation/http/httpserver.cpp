#include "httpserver.h"
#include "httpconnection_p.h"
#include "givewaychoice.h"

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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcZvxHttp, "zvx.http")

namespace {

// The kernel's send buffer of a connection, fixed (the kernel doubles it).
// Left to grow, it takes up to 4 MiB of answers from a client that reads
// none: output the total bound never sees, copied by the port's thread.
// Ample for a local client that reads.
constexpr int kSocketSendBuffer = 128 * 1024;
// Connections taken in one pass of the event loop. A client waits in the
// backlog for every pass ahead of it, while a served one gets its share of
// each: with hundreds that reconnect as they are closed, a bound of a few
// dozen kept a new client waiting several turns. The cap bounds the pass.
constexpr int kAcceptsPerPass = 512;
// At the cap, connections closed in one pass for clients that wait: each
// costs a walk of all connections.
constexpr int kEvictionsPerPass = 32;
// A connection told to close after its answer counts as going for this
// long: its client takes that answer and closes within it, unless it lets
// its answer wait; then another is told.
constexpr qint64 kGivingWayMs = 1000;
// Connections whose client had already closed without a word, closed at
// once in a pass besides those: a client that connects and closes in a
// loop must not fill the backlog ahead of the others.
constexpr int kClosedUnheardPerPass = 512;
// Connections let in a turn once the total output has room again: each
// reads a share of its requests, so hundreds let in at once would make the
// turn, and every answer waiting on it, long.
constexpr int kRoomWaitersPerPass = 32;

// Clients whose connections wait in the listening socket's backlog; 1 where
// the kernel does not say.
int waitingClients(int listening)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_LISTEN)
        return 1;
    return int(qMin<quint32>(info.tcpi_unacked, std::numeric_limits<int>::max())); // the backlog's length
}

bool hasLineBreak(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n');
}

} // namespace

QByteArray httpReasonPhrase(int status)
{
    const char *text = http_status_str(static_cast<http_status>(status));
    return text && qstrcmp(text, "<unknown>") != 0 ? QByteArray(text) : QByteArrayLiteral("Unknown");
}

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
    , m_requestArrivedMs(HttpConnection::clockMs())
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
    Q_EMIT ended();
    m_connection->flush();
}

void HttpResponse::endAs(const HttpResponse &answer)
{
    if (m_ended)
        return;
    m_status = answer.m_status;
    m_headers = answer.m_headers;
    m_body = answer.m_body;
    end();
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
    out += "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + httpReasonPhrase(m_status) + "\r\n";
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

// ---- HttpServer -----------------------------------------------------------

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_gate(new AcceptGate(lcZvxHttp(), [this](bool accepting) { updateNotifier(accepting); }, this))
    , m_roomRetry(new QTimer(this))
    , m_lines(new LogBurst)
{
    m_gate->setMaxConnections(DefaultMaxConnections);
    m_gate->setWatchAtCap(true);
    // Connections that waited meanwhile are taken now.
    connect(m_gate, &AcceptGate::reopened, this, &HttpServer::acceptConnections);
    m_roomRetry->setSingleShot(true);
    m_roomRetry->setInterval(MakeRoomRetryMs);
    connect(m_roomRetry, &QTimer::timeout, this, &HttpServer::makeRoom);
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
    // As many give way as clients wait (at most a pass of evictions): first
    // connections whose own client has shown no progress for its span, then
    // keep-alives between requests (all answers in the client's buffers, no
    // input held, no head begun or one coming slower than a local client
    // sends it), the longest idle first: closing those loses nothing of a
    // request, and they close lingering (HttpConnection::linger()), so that
    // what their client sent meanwhile meets no reset. (A closing one frees
    // its place itself once its last answer is out.) With too few such,
    // as many others as are still missing are told to close after the
    // answer to their request in progress, those with the least left to
    // take first; that answer is made and taken whole, never cut.
    enum Kind { Quiet, Between };
    struct Candidate
    {
        HttpConnection *connection;
        qint64 idleMs;
        quint64 since;
        Kind kind;
    };
    struct Served
    {
        HttpConnection *connection;
        qint64 left;
    };
    // Looked at once a pass (each look is a system call or two), not once
    // for every client let in.
    const qint64 now = HttpConnection::clockMs();
    std::vector<Candidate> idle;
    std::vector<Candidate> between;
    std::vector<Served> served;
    int givingWay = 0;
    for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection->isClosed())
            continue;
        connection->noteDelivery(now);
        const qint64 idleMs = connection->idleMs(now);
        if (connection->isClosing())
            continue; // its place frees as soon as its last answer is out
        const bool quietOrBetween = connection->writtenBytes() > 0 || connection->isInHead();
        // One told to give way is judged as any other: it goes as soon as
        // closing it loses nothing.
        const bool holds = connection->isBusy() || connection->holdsAnyOutput();
        if (!holds) {
            const Candidate candidate{connection, idleMs, connection->waitingSince(), Quiet};
            if (idleMs >= (connection->isBetweenRequests() ? m_answeredGiveWayMs : m_quietGiveWayMs)) {
                idle.push_back(candidate);
                continue;
            }
            if (quietOrBetween && connection->hasNoRequestInProgress(now, SlowHeadMs)) {
                between.push_back({connection, idleMs, connection->waitingSince(), Between});
                continue;
            }
        }
        const qint64 givingWayMs = connection->givingWayMs(now);
        if (givingWayMs >= 0) {
            // Told lately and not gone yet: counted as going.
            if (givingWayMs < kGivingWayMs)
                ++givingWay;
            continue;
        }
        served.push_back({connection, connection->untakenOutput()});
    }
    const size_t waiting = size_t(qBound(1, waitingClients(int(m_server->socketDescriptor())), kEvictionsPerPass));
    // The longest idle first; equal ones by the order they began to wait in.
    const auto longestIdle = [](const Candidate &a, const Candidate &b) {
        return a.idleMs != b.idleMs ? a.idleMs > b.idleMs : a.since < b.since;
    };
    std::sort(idle.begin(), idle.end(), longestIdle);
    std::sort(between.begin(), between.end(), longestIdle);
    std::vector<Candidate> candidates = std::move(idle);
    candidates.insert(candidates.end(), between.begin(), between.end());
    size_t closed = 0;
    for (const Candidate &candidate : candidates) {
        if (closed >= waiting)
            break;
        HttpConnection *longest = candidate.connection;
        // Looked at again as it closes, in one step: input that came since
        // the walk above is a request to answer, never one to reset.
        const qint64 at = HttpConnection::clockMs();
        const bool losesNothing = candidate.kind == Between ? longest->hasNoRequestInProgress(at, SlowHeadMs)
                                                            : !longest->isBusy() && !longest->holdsAnyOutput();
        if (!losesNothing)
            continue;
        if (m_lines->admit("make room", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Serving the most connections (%1) and another client waits: closing one whose "
                                  "client has done nothing for %2 ms%3")
                       .arg(m_gate->maxConnections())
                       .arg(candidate.idleMs)
                       .arg(longest->isInHead()            ? QStringLiteral(", its head still coming")
                                : longest->isBetweenRequests() ? QStringLiteral(" since it took its answers")
                                                               : QString());
        // Its place frees at once; what its client sent meanwhile is read
        // and dropped, never reset.
        longest->linger();
        ++closed;
    }
    const size_t missing = waiting - qMin(waiting, closed + size_t(givingWay));
    if (missing > 0 && !served.empty()) {
        // The least left to take first, as those go soonest (a client that
        // reads slowly, or not at all, goes last); equal ones the longest
        // served first.
        const size_t telling = qMin(missing, served.size());
        std::partial_sort(served.begin(), served.begin() + qsizetype(telling), served.end(),
                          [](const Served &a, const Served &b) {
                              return a.left != b.left ? a.left < b.left
                                                      : a.connection->acceptOrder() < b.connection->acceptOrder();
                          });
        if (m_lines->admit("give way after answer", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Serving the most connections (%1) and another client waits: %2 connection(s) "
                                  "close after the answer to their request in progress")
                       .arg(m_gate->maxConnections())
                       .arg(telling);
        for (size_t i = 0; i < telling; ++i)
            served[i].connection->giveWayAfterAnswer();
    }
    if (closed == 0) {
        // None may go yet: one may once its span has passed, its answer is
        // taken, or one told to give way has gone.
        m_roomRetry->start();
    }
}

void HttpServer::setGiveWayAfter(int quietMs, int answeredMs)
{
    m_quietGiveWayMs = qMax(0, quietMs);
    m_answeredGiveWayMs = qMax(0, answeredMs);
}

void HttpServer::lingers(HttpConnection *connection)
{
    m_lingering.insert(connection);
    m_gate->closed();
    if (m_lingering.size() <= MaxLingering)
        return;
    // Those that ended are only yet to be deleted.
    HttpConnection *longest = nullptr;
    qsizetype still = 0;
    for (HttpConnection *other : std::as_const(m_lingering)) {
        if (!other->isLingering())
            continue;
        ++still;
        if (!longest || other->lingeringSince() < longest->lingeringSince())
            longest = other;
    }
    if (still > MaxLingering && longest)
        longest->endLinger();
}

void HttpServer::forget(HttpConnection *connection)
{
    m_inputHolders.remove(connection);
}

void HttpServer::outputChanged(HttpConnection *, qint64 delta, const char *shared, qint64 sharedSize)
{
    if (shared) {
        // Held by any number of connections, it is in memory once: counted
        // as what they hold of it together, at most its size.
        auto found = m_sharedOutput.find(shared);
        if (found == m_sharedOutput.end())
            found = m_sharedOutput.insert(shared, 0);
        const qint64 before = qBound<qint64>(0, *found, sharedSize);
        *found += delta;
        const qint64 after = qBound<qint64>(0, *found, sharedSize);
        if (*found == 0)
            m_sharedOutput.erase(found);
        delta = after - before;
    }
    m_heldOutput += delta;
    m_mostHeldOutput = qMax(m_mostHeldOutput, m_heldOutput);
    if (m_heldOutput >= m_maxTotalOutput)
        m_outputWasFull = true;
    else if (delta < 0 && (m_outputWasFull || !m_roomWaiters.empty()))
        roomPassSoon();
}

void HttpServer::roomPassSoon()
{
    if (m_roomPassQueued)
        return;
    m_roomPassQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_roomPassQueued = false;
            roomPass();
        },
        Qt::QueuedConnection);
}

void HttpServer::roomPass()
{
    if (!hasOutputRoom())
        return;
    if (m_outputWasFull) {
        m_outputWasFull = false;
        // What the bound held to, for whoever watches the port; the most is
        // kept until a line says it.
        if (m_lines->admit("output room", lcZvxHttp())) {
            qCInfo(lcZvxHttp).noquote()
                << QStringLiteral("Answers held for clients are under %1 bytes again; they held at most %2 bytes")
                       .arg(m_maxTotalOutput)
                       .arg(m_mostHeldOutput);
            m_mostHeldOutput = m_heldOutput;
        }
        Q_EMIT outputRoomReturned();
    }
    // A share a turn: each reads its requests at its next turn, and those
    // that find the room taken again wait anew, behind the others.
    for (int resumed = 0; resumed < kRoomWaitersPerPass && !m_roomWaiters.empty() && hasOutputRoom();) {
        const QPointer<HttpConnection> next = m_roomWaiters.front();
        m_roomWaiters.pop_front();
        if (!next || next->isClosed())
            continue;
        next->roomReturned();
        ++resumed;
    }
    if (!m_roomWaiters.empty() && hasOutputRoom())
        roomPassSoon();
}

void HttpServer::inputChanged(HttpConnection *connection, qint64 delta)
{
    if (connection->heldInput() > 0)
        m_inputHolders.insert(connection);
    else
        m_inputHolders.remove(connection);
    m_heldInput += delta;
    if (delta > 0 && m_heldInput > m_maxTotalInput)
        shedInput();
}

void HttpServer::shedInput()
{
    const qint64 now = HttpConnection::clockMs();
    while (m_heldInput > m_maxTotalInput) {
        // Held bytes times how long the client has sent nothing more: one
        // that sends its request at once ranks below one that holds a part,
        // and requests the server itself left unread (its queue full, its
        // answers untaken) do not age.
        GiveWayChoice choice;
        for (HttpConnection *connection : std::as_const(m_inputHolders)) {
            if (!connection->isClosing())
                choice.offer(connection, connection->heldInput(), connection->inputStalledMs(now),
                             connection->acceptOrder());
        }
        HttpConnection *most = choice.connection();
        if (!most)
            return; // what is held is answered or dropped as its connection closes
        if (m_lines->admit("input bound", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Connections hold %1 bytes of requests (at most %2): refusing the one that has held "
                                  "the most the longest, %3 bytes for %4 ms, with 503")
                       .arg(m_heldInput)
                       .arg(m_maxTotalInput)
                       .arg(choice.held())
                       .arg(choice.stalledMs());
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
        // What a turn wrote goes at once: a pipeline answered over several
        // turns (a connection parses a share of it a turn) would otherwise
        // wait for the client's delayed acknowledgement between them.
        const int noDelay = 1;
        (void)::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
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
        settings.outputChanged = [this](HttpConnection *connection, qint64 delta, const char *shared,
                                        qint64 sharedSize) { outputChanged(connection, delta, shared, sharedSize); };
        settings.inputChanged = [this](HttpConnection *connection, qint64 delta) { inputChanged(connection, delta); };
        settings.outputRoom = [this] { return hasOutputRoom(); };
        // At most once at a time: a connection asks again only once told.
        settings.waitForRoom = [this](HttpConnection *connection) {
            // Those that went while waiting leave their places behind: swept
            // once they are as many as the connections, so that clients that
            // come and go while the total is full grow no list.
            if (m_roomWaiters.size() >= size_t(qMax(16, 2 * connectionCount()))) {
                m_roomWaiters.erase(std::remove_if(m_roomWaiters.begin(), m_roomWaiters.end(),
                                                   [](const QPointer<HttpConnection> &waiter) {
                                                       return !waiter || waiter->isClosed();
                                                   }),
                                    m_roomWaiters.end());
            }
            m_roomWaiters.emplace_back(connection);
            if (hasOutputRoom())
                roomPassSoon();
        };
        settings.lingers = [this](HttpConnection *connection) { lingers(connection); };
        auto *connection = new HttpConnection(socket, m_handler, settings, this);
        // After its last word to the bounds, which its destructor gives.
        connect(connection, &QObject::destroyed, this, [this, connection] {
            // A lingering one's place was freed as it began to.
            if (!m_lingering.remove(connection))
                m_gate->closed();
            forget(connection);
        });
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
