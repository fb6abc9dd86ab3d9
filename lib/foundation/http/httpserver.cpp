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
// Connections whose client had already closed without a word, closed at
// once in a pass besides those: a client that connects and closes in a
// loop must not fill the backlog ahead of the others.
constexpr int kClosedUnheardPerPass = 512;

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
    // As many give way as clients wait (at most a pass of evictions): one a
    // turn, clients that come faster than the turns would wait behind
    // connections that hold a slot without progress.
    struct Candidate
    {
        HttpConnection *connection;
        qint64 waitingMs;
        quint64 since;
        bool reads;
    };
    // Looked at once a pass (each look is a system call or two), not once
    // for every client let in.
    const qint64 now = HttpConnection::clockMs();
    std::vector<Candidate> candidates;
    for (HttpConnection *connection : findChildren<HttpConnection *>(Qt::FindDirectChildrenOnly)) {
        if (connection->isClosed() || connection->isBusy())
            continue;
        if (connection->heldOutput() > 0)
            connection->noteDelivery(now, qMax(1, m_stallGraceMs / DeliveryLooksPerGrace));
        // A client still taking its answer waits from its last take, not
        // from the answer's hand-over.
        const qint64 waitedMs = qMin(connection->waitingMs(), connection->outputStalledMs(now));
        const bool reads = connection->waitsBetweenRequests()
            || connection->tookRecently(now, qint64(RecentTakeGraces) * m_stallGraceMs);
        candidates.push_back({connection, waitedMs, connection->waitingSince(), reads});
    }
    const int waiting = qBound(1, waitingClients(int(m_server->socketDescriptor())), kEvictionsPerPass);
    for (int closed = 0; closed < waiting; ++closed) {
        // Each waits for a request of its own: only the time counts. A
        // client that reads (one taking its answer, or a keep-alive one that
        // took them all) goes after those whose request is still coming or
        // that sent none: where clients come and go by the hundred, every
        // one of those is young, and a reader's pause between two gulps or
        // two requests would otherwise be the longest.
        GiveWayChoice choice;
        for (const Candidate &candidate : candidates) {
            if (!candidate.connection->isClosed())
                choice.offer(candidate.connection, 1, candidate.waitingMs, candidate.since,
                             candidate.reads ? GiveWayChoice::Reading : GiveWayChoice::NotReading);
        }
        HttpConnection *longest = choice.connection();
        if (!longest) {
            // Every connection has an answer in the making: one may give way
            // once its answer is out.
            if (closed == 0)
                m_roomRetry->start();
            return;
        }
        if (m_lines->admit("make room", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Serving the most connections (%1) and another client waits: closing the one that "
                                  "has waited %2 ms for a request%3")
                       .arg(m_gate->maxConnections())
                       .arg(longest->waitingMs())
                       .arg(longest->isInHead() ? QStringLiteral(" whose head is still coming") : QString());
        // Its slot frees as it goes; the waiting client is taken then.
        longest->evict();
    }
}

void HttpServer::forget(HttpConnection *connection)
{
    m_outputHolders.remove(connection);
    m_inputHolders.remove(connection);
}

void HttpServer::outputChanged(HttpConnection *connection, qint64 delta, const char *shared, qint64 sharedSize)
{
    if (connection->heldOutput() > 0 && !connection->isClosed())
        m_outputHolders.insert(connection);
    else
        m_outputHolders.remove(connection);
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
    if (delta <= 0)
        return;
    m_outputRisen += delta;
    // Within the room the last ranking left nobody has to give way: ranked
    // at each rise, hundreds of connections would be ranked for every small
    // answer written.
    if (m_heldOutput <= m_maxTotalOutput || m_outputRisen <= m_outputRoom)
        return;
    if (m_outputRisen - m_outputRoom > m_maxTotalOutput / 8)
        shedOutput();
    else
        shedOutputSoon();
}

void HttpServer::shedOutputSoon()
{
    if (m_outputShedQueued)
        return;
    m_outputShedQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_outputShedQueued = false;
            if (m_outputRisen > m_outputRoom)
                shedOutput();
        },
        Qt::QueuedConnection);
}

void HttpServer::shedOutput()
{
    m_outputRisen = 0;
    if (m_heldOutput <= m_maxTotalOutput) {
        m_outputRoom = m_maxTotalOutput - m_heldOutput;
        return;
    }
    const qint64 now = HttpConnection::clockMs();
    struct Held
    {
        HttpConnection *connection;
        qint64 offered; // of its answer on its way, before the allowance
        qint64 onItsWay;
        qint64 stalledMs;
        qint64 taken;
        GiveWayChoice::Standing standing;
        // Handed over within the grace, or nothing of it reached the socket
        // untaken: its client has not had its chance yet.
        bool fresh;
        // On its way only as its client's takes could not have shown yet.
        bool unjudged;
        bool lookedAgain = false;
    };
    const qint64 allowanceMs = qint64(PaceAllowanceGraces) * m_stallGraceMs;
    // What the last look at a connection shows.
    const auto judged = [this, now, allowanceMs](HttpConnection *connection) {
        const qint64 margin = connection->paceMarginMs(now);
        const bool tookRecently = connection->tookRecently(now, qint64(RecentTakeGraces) * m_stallGraceMs);
        const GiveWayChoice::Standing standing = margin >= 0
            ? (connection->hasShownReading() ? GiveWayChoice::Reading : GiveWayChoice::Unjudged)
            : (tookRecently ? GiveWayChoice::ReadingBehind : GiveWayChoice::NotReading);
        // An answer whose client could not have shown yet whether it reads
        // is on its way as one being taken, within the allowance.
        const qint64 taking = connection->outputOnItsWay(now, m_stallGraceMs);
        const qint64 onItsWay = taking > 0 || standing != GiveWayChoice::Unjudged ? taking
                                                                                   : connection->outputUnjudged(now);
        // A client keeping pace ranks by how much of its allowance it used.
        const qint64 stalledMs = standing == GiveWayChoice::Reading ? allowanceMs - qMin(margin, allowanceMs)
                                                                    : connection->outputStalledMs(now);
        return Held{connection,
                    onItsWay,
                    onItsWay,
                    stalledMs,
                    connection->outputTaken(),
                    standing,
                    connection->outputWaitingMs(now) < m_stallGraceMs || connection->waitsOnServer(),
                    taking == 0 && onItsWay > 0};
    };
    std::vector<Held> held;
    held.reserve(size_t(m_outputHolders.size()));
    for (HttpConnection *connection : std::as_const(m_outputHolders)) {
        if (connection->heldOutput() > 0 && !connection->isClosed()) {
            connection->noteDelivery(now, qMax(1, m_stallGraceMs / DeliveryLooksPerGrace));
            held.push_back(judged(connection));
        }
    }
    // Answers on their way to clients that take them have a bound of their
    // own, the clients that took most first, then the latest takers (and one
    // at any size): a prompt reader's answer is sent whole, and clients that
    // take a first gulp into the kernel's buffers and no more hold no more
    // for all their number. An answer handed over within the grace is on its
    // way at any size: whether its client takes it shows only once it had a
    // moment to, and a client that reads at once but was not scheduled yet,
    // or one whose first gulp is as large as the kernel takes from anyone,
    // is not closed for an answer that came after.
    std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) {
        if (a.taken != b.taken)
            return a.taken > b.taken;
        if (a.stalledMs != b.stalledMs)
            return a.stalledMs < b.stalledMs;
        return a.connection->acceptOrder() < b.connection->acceptOrder();
    });
    qint64 onTheirWay = 0;
    // Dealt again after each close: the room of an answer that gave way
    // (the one at any size too) passes to the next that is on its way.
    const auto allot = [&held, &onTheirWay, this] {
        onTheirWay = 0;
        for (Held &entry : held) {
            const bool open = !entry.connection->isClosed();
            // One being taken at any size; one not judged yet only within
            // the allowance.
            const bool anySize = !entry.unjudged && (onTheirWay == 0 || entry.fresh);
            if (open && entry.offered > 0 && (anySize || onTheirWay + entry.offered <= m_maxTotalOutput)) {
                entry.onItsWay = entry.offered;
                onTheirWay += entry.offered;
            } else {
                entry.onItsWay = 0;
            }
        }
    };
    allot();
    // Each connection leaves at most its own allowance and one round of
    // answers unread: a few give way at most. What goes first is what the
    // clients left unread the most for the longest, among those that do not
    // read: a client not judged yet goes only once they are all gone, one
    // that took output of its own lately, however slowly, once those are
    // too, and one keeping the promised pace last; one that reads its
    // answers at once holds little for a short while.
    while (m_heldOutput - onTheirWay > m_maxTotalOutput) {
        GiveWayChoice choice;
        for (const Held &entry : held) {
            if (!entry.connection->isClosed())
                choice.offer(entry.connection, entry.connection->heldOutput() - entry.onItsWay, entry.stalledMs,
                             entry.connection->acceptOrder(), entry.standing);
        }
        HttpConnection *most = choice.connection();
        if (!most)
            break;
        // It was judged on a look up to a tenth of a grace old: its client
        // may have taken all its socket had since, and then waits on us.
        // Looked at anew before it goes, once a ranking.
        const auto chosen = std::find_if(held.begin(), held.end(),
                                         [most](const Held &entry) { return entry.connection == most; });
        if (chosen != held.end() && !chosen->lookedAgain) {
            most->noteDelivery(now);
            Held anew = judged(most);
            anew.lookedAgain = true;
            const bool changed = anew.fresh != chosen->fresh || anew.standing != chosen->standing
                || anew.stalledMs < chosen->stalledMs || anew.offered != chosen->offered;
            // Its place in the order (by what it took) stays: the allowance
            // is dealt in the order of the ranking's first look.
            anew.taken = chosen->taken;
            *chosen = anew;
            if (changed) {
                allot();
                continue;
            }
        }
        if (m_lines->admit("output bound", lcZvxHttp()))
            qCWarning(lcZvxHttp).noquote()
                << QStringLiteral("Connections hold %1 bytes of answers their clients have not taken (at most %2): "
                                  "closing the one that holds the most unread the longest, %3 bytes for %4 ms")
                       .arg(m_heldOutput)
                       .arg(m_maxTotalOutput)
                       .arg(choice.held())
                       .arg(choice.stalledMs());
        most->evict();
        allot();
    }
    // Answers on their way are held all the same: their standing lapses
    // with time, not with a write, so the next rise looks again.
    m_outputRoom = qMax<qint64>(0, m_maxTotalOutput - m_heldOutput);
    // Over the bound with answers on their way: looked at again once their
    // clients have had time to take them.
    if (m_heldOutput > m_maxTotalOutput && !m_outputRetry->isActive())
        m_outputRetry->start();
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
        settings.stallGraceMs = m_stallGraceMs;
        settings.outputChanged = [this](HttpConnection *connection, qint64 delta, const char *shared,
                                        qint64 sharedSize) { outputChanged(connection, delta, shared, sharedSize); };
        settings.inputChanged = [this](HttpConnection *connection, qint64 delta) { inputChanged(connection, delta); };
        auto *connection = new HttpConnection(socket, m_handler, settings, this);
        connect(connection, &QObject::destroyed, m_gate, &AcceptGate::closed);
        // After its last word to the bounds, which its destructor gives.
        connect(connection, &QObject::destroyed, this, [this, connection] { forget(connection); });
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
