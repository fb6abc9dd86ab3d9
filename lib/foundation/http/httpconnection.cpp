#include "httpconnection_p.h"

#include "httpworkqueue.h"
#include "logburst.h"
#include "platform/unreadinput.h"

#include <QTcpSocket>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <sys/socket.h>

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
// Requests a connection's read parses before the other connections ready in
// the same turn have theirs: hundreds of clients pipelining small requests
// would otherwise make each turn, and every answer waiting on one, last
// seconds.
constexpr int kRequestsPerRead = 8;
// Looks a connection holding output takes within the request time-out at
// whether its client took some: the first gulp the kernel takes of an answer
// shows at the first look, so one that takes nothing more is closed within
// a quarter of the time-out past it.
constexpr int kStallLooks = 4;
// A body from this size on is handed to the socket shared, not copied after
// its head: several full segments follow the head, so none waits on it.
constexpr qint64 kSharedBodySize = 256 * 1024;
// Reads whose arrival times unparsed input keeps apart; later ones count as
// arrived with the last of these (earlier, so no request waits longer).
constexpr size_t kMaxInputReads = 16;

// Orders connections by when they began to wait for a request.
quint64 nextWaitingMark()
{
    static std::atomic<quint64> mark{0};
    return ++mark;
}

quint64 nextAcceptOrder()
{
    static std::atomic<quint64> order{0};
    return ++order;
}

} // namespace

qint64 HttpConnection::clockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

HttpConnection::HttpConnection(QTcpSocket *socket, HttpServer::Handler handler, const Settings &settings,
                               QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_handler(std::move(handler))
    , m_lines(settings.lines)
    , m_maxBodySize(settings.maxBodySize)
    , m_outputChanged(settings.outputChanged)
    , m_inputChanged(settings.inputChanged)
    , m_outputProgressMs(clockMs())
    , m_outputRoom(settings.outputRoom)
    , m_waitForRoom(settings.waitForRoom)
    , m_inputProgressMs(m_outputProgressMs)
    , m_acceptOrder(nextAcceptOrder())
    , m_timeoutMs(settings.requestTimeoutMs)
    , m_headTimeoutMs(settings.headTimeoutMs)
{
    m_requestInputMs = m_outputProgressMs;
    m_lingers = settings.lingers;
    waitFromNow();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::timedOut);
    restartDeadline();
    // A client that connects has its request ready: the first head is due
    // from now on, not from its first byte.
    m_headTimer.setSingleShot(true);
    connect(&m_headTimer, &QTimer::timeout, this, &HttpConnection::headTimedOut);
    startHeadDeadline();
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &HttpConnection::outputStalled);
    socket->setParent(this);
    socket->setReadBufferSize(kHeadReadBuffer);
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        // A read already due next turn takes this too: one share a turn.
        if (!m_readQueued)
            readInput();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_offering)
            return;
        noteOutput();
        // Closing once the last answer is with the kernel.
        if (m_closing && !m_evicted && m_queue.isEmpty() && m_socket->bytesToWrite() == 0)
            linger();
        resumeReading();
    });
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            qCDebug(lcZvxHttp) << "Connection error:" << m_socket->errorString();
    });
}

HttpConnection::~HttpConnection()
{
    if (m_outputChanged) {
        if (m_toldOwnOutput != 0)
            m_outputChanged(this, -m_toldOwnOutput, nullptr, 0);
        for (const SharedPart &part : std::as_const(m_sharedParts)) {
            if (part.told != 0)
                m_outputChanged(this, -part.told, part.body.constData(), part.end - part.start);
        }
    }
    if (m_heldInput != 0 && m_inputChanged)
        m_inputChanged(this, -m_heldInput);
}

void HttpConnection::send(const QByteArray &bytes)
{
    const qint64 written = m_socket->write(bytes);
    if (written > 0)
        m_written += written;
}

void HttpConnection::noteOutput()
{
    const qint64 held = m_evicted ? 0 : m_socket->bytesToWrite();
    if (!m_evicted) {
        const qint64 taken = m_written - held;
        // The client took some, or output begins to wait.
        if (taken > m_taken || (m_heldOutput == 0 && held > 0))
            m_outputProgressMs = clockMs();
        m_taken = taken;
        if (held > 0 && !m_stallTimer.isActive())
            m_stallTimer.start(stallLookMs());
    }
    m_heldOutput = held;
    // All is told once this connection's counts are consistent.
    struct Change
    {
        qint64 delta;
        QByteArray body;
        qint64 size;
    };
    QVarLengthArray<Change, 4> changes;
    qint64 inParts = 0;
    for (SharedPart &part : m_sharedParts) {
        const qint64 untaken = m_evicted ? 0 : qBound<qint64>(0, part.end - qMax(part.start, m_taken), part.end - part.start);
        if (untaken != part.told)
            changes.append({untaken - part.told, part.body, part.end - part.start});
        part.told = untaken;
        inParts += untaken;
    }
    m_sharedParts.removeIf([](const SharedPart &part) { return part.told == 0; });
    const qint64 own = held - inParts;
    if (own != m_toldOwnOutput)
        changes.append({own - m_toldOwnOutput, QByteArray(), 0});
    m_toldOwnOutput = own;
    if (m_outputChanged) {
        for (const Change &change : std::as_const(changes))
            m_outputChanged(this, change.delta, change.body.isNull() ? nullptr : change.body.constData(),
                            change.size);
    }
}

void HttpConnection::noteDelivery(qint64 nowMs)
{
    if (m_evicted)
        return;
    // Closed under us (its client reset it), the socket delivers nothing
    // more: what it held went with it, and is no take of the client's.
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor < 0)
        return;
    const qint64 unsent = Platform::unsentOutput(descriptor);
    // All that reached the socket was taken and more waits to be written:
    // the client waits for the server, whose pause (its thread held up) is
    // none of the client's.
    if (unsent == 0 && m_socket->bytesToWrite() > 0)
        m_outputProgressMs = qMax(m_outputProgressMs, nowMs);
    const qint64 delivered = unsent < 0 ? m_taken : m_taken - unsent;
    if (delivered <= m_delivered)
        return;
    m_delivered = delivered;
    m_outputProgressMs = qMax(m_outputProgressMs, nowMs);
}

bool HttpConnection::holdsAnyOutput() const
{
    if (m_evicted)
        return false;
    return m_heldOutput > 0 || Platform::unsentOutput(m_socket->socketDescriptor()) > 0;
}

int HttpConnection::stallLookMs() const
{
    return qMax(1, m_timeoutMs / kStallLooks);
}

void HttpConnection::outputStalled()
{
    if (m_evicted || m_heldOutput == 0)
        return;
    const qint64 now = clockMs();
    noteDelivery(now);
    const qint64 stalled = now - m_outputProgressMs;
    if (stalled < m_timeoutMs) {
        m_stallTimer.start(int(qMin<qint64>(stallLookMs(), m_timeoutMs - stalled)));
        return;
    }
    if (!m_lines || m_lines->admit("output stalled", lcZvxHttp()))
        qCInfo(lcZvxHttp).noquote() << QStringLiteral("Closing a connection whose client took none of its %1 bytes "
                                                      "of answers for %2 ms")
                                           .arg(m_heldOutput)
                                           .arg(stalled);
    evict();
}

void HttpConnection::noteInput()
{
    if (m_parsing)
        return; // noted once the parse is over
    qint64 held = 0;
    if (!m_evicted) {
        const qint64 available = m_socket->bytesAvailable();
        held = m_input.size() + available;
        for (const Exchange &exchange : std::as_const(m_queue))
            held += exchange.request->m_body.size();
        // The client sent more, or input begins to be held.
        const qint64 received = m_consumed + available;
        if (received > m_received || (m_heldInput == 0 && held > 0)) {
            m_inputProgressMs = clockMs();
            m_readPausedAtMs = m_inputProgressMs;
        }
        m_received = qMax(m_received, received);
    }
    const qint64 delta = held - m_heldInput;
    m_heldInput = held;
    if (delta != 0 && m_inputChanged)
        m_inputChanged(this, delta);
}

qint64 HttpConnection::inputStalledMs(qint64 nowMs) const
{
    return (m_readPaused ? m_readPausedAtMs : nowMs) - m_inputProgressMs;
}

void HttpConnection::pauseReading(bool paused)
{
    if (paused == m_readPaused)
        return;
    const qint64 now = clockMs();
    if (paused)
        m_readPausedAtMs = now;
    else
        m_inputProgressMs += now - m_readPausedAtMs; // the pause is the server's
    m_readPaused = paused;
}

void HttpConnection::shedInput()
{
    if (m_closing || m_parsing)
        return;
    refuse(503, httpReasonPhrase(503), true);
    // Nothing more is read: what waits unread goes now.
    m_consumed += dropUnread();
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
    // Input read and not parsed yet holds requests as much as unread input.
    return !m_input.isEmpty() || m_socket->bytesAvailable() > 0
        || Platform::unreadInput(m_socket->socketDescriptor()) > 0;
}

qint64 HttpConnection::untakenOutput() const
{
    if (m_evicted)
        return 0;
    return m_socket->bytesToWrite() + qMax<qint64>(0, Platform::unsentOutput(m_socket->socketDescriptor()));
}

bool HttpConnection::hasNoRequestInProgress(qint64 nowMs, int slowHeadMs) const
{
    if (m_evicted || m_closing || isBusy() || holdsAnyOutput() || (!m_queue.isEmpty() && !isInHead()))
        return false;
    return !m_inMessage || headMs(nowMs) >= slowHeadMs;
}

void HttpConnection::giveWayAfterAnswer()
{
    if (m_evicted || m_closing || m_lastRequest)
        return;
    m_lastRequest = true;
    m_givingWayFromMs = clockMs();
    // A request answered or being made: its answer is the last. Else the
    // next to arrive whole is (onMessageComplete()).
    if (!m_inMessage && !m_queue.isEmpty())
        lastAnswerIsQueued();
}

void HttpConnection::lastAnswerIsQueued()
{
    m_queue.last().keepAlive = false;
    m_closing = true;
    if (!m_parsing) {
        m_input.clear();
        m_consumed += dropUnread();
        noteInput();
    }
    flush();
}

void HttpConnection::linger()
{
    if (m_evicted)
        return;
    m_closing = true;
    // A request still coming is dropped: its handler never sees its end.
    if (current()) {
        retire(m_queue.takeLast());
        m_inMessage = false;
    }
    if (!m_queue.isEmpty() || m_socket->bytesToWrite() > 0) {
        flush(); // lingers once the answers are out
        return;
    }
    m_evicted = true;
    m_lingerFromMs = clockMs();
    m_lingerProgressMs = m_lingerFromMs;
    m_timer.stop();
    m_headTimer.stop();
    m_stallTimer.stop();
    m_deadlineArmed = false;
    m_headArmed = false;
    // A parse under way drops the rest of its input as it ends, and what
    // waits in the socket at the next turn.
    if (m_parsing) {
        readLater();
    } else {
        m_input.clear();
        const qint64 skipped = dropUnread();
        m_dropped += skipped;
        m_consumed += skipped;
    }
    noteOutput();
    noteInput();
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor == -1 || ::shutdown(int(descriptor), SHUT_WR) != 0) {
        // Closed under us: nothing to linger for.
        m_lingerFromMs = -1;
        m_socket->abort();
        deleteLater();
        return;
    }
    m_lingerUnsent = qMax<qint64>(0, Platform::unsentOutput(descriptor));
    if (m_lingers)
        m_lingers(this);
    if (isLingering())
        m_timer.start(m_lingerUnsent > 0 ? LingerMs / 4 : LingerMs);
}

void HttpConnection::lookAtLinger()
{
    const qint64 now = clockMs();
    const qint64 unsent = qMax<qint64>(0, Platform::unsentOutput(m_socket->socketDescriptor()));
    // The client took some of its answers since the look before.
    if (unsent < m_lingerUnsent)
        m_lingerProgressMs = now;
    m_lingerUnsent = unsent;
    const qint64 quiet = now - m_lingerProgressMs;
    if (unsent > 0 ? quiet >= m_timeoutMs : quiet >= LingerMs) {
        endLinger();
        return;
    }
    m_timer.start(int(unsent > 0 ? LingerMs / 4 : LingerMs - quiet));
}

void HttpConnection::endLinger()
{
    if (!isLingering())
        return;
    m_lingerFromMs = -1;
    m_timer.stop();
    m_socket->abort();
    deleteLater();
}

void HttpConnection::evict()
{
    if (m_evicted)
        return;
    m_evicted = true;
    m_closing = true;
    m_timer.stop();
    m_headTimer.stop();
    m_stallTimer.stop();
    m_deadlineArmed = false;
    m_headArmed = false;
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

qint64 HttpConnection::dropUnread()
{
    // A socket closed under us (evicted, or its client reset it) holds
    // nothing more; skipping on it would only log that it is not open.
    if (!m_socket->isOpen())
        return 0;
    return qMax<qint64>(0, m_socket->skip(m_socket->bytesAvailable()));
}

void HttpConnection::takeInput()
{
    // A read queued before the socket closed finds nothing to take.
    if (!m_socket->isOpen())
        return;
    if (m_closing) {
        // Dropped unkept. An honest client refused stops sending soon after
        // the answer, with at most a body in flight; one that goes on past
        // that is cut off once its answers are out, as it would otherwise
        // cost the port a read for every byte until the time-out.
        const qint64 skipped = dropUnread();
        m_dropped += skipped;
        m_consumed += skipped;
        if (m_dropped > m_maxBodySize + m_socket->readBufferSize())
            endLinger();
        return;
    }
    // Takes input only as fast as it is answered: a client that pipelines
    // without reading its answers is left waiting in the kernel.
    m_readBudget = kRequestsPerRead;
    for (int round = 0; round < 64; ++round) {
        if (!m_inMessage && !mayParse()) {
            // Resumed by flush(), by the client taking its answers, or by
            // the server once all answers have room.
            pauseReading(true);
            resumeReading();
            return;
        }
        const qint64 room = qMin(kMaxBufferedInput - m_input.size(), m_socket->bytesAvailable());
        if (room > 0) {
            const QByteArray read = m_socket->read(room);
            m_consumed += read.size();
            if (m_input.isEmpty())
                m_inputReads.clear();
            if (m_inputReads.size() < kMaxInputReads)
                m_inputReads.push_back({m_consumed, clockMs()});
            else
                m_inputReads.back().end = m_consumed;
            m_input.append(read);
        }
        if (m_input.isEmpty() || m_parsing)
            return;
        parseInput();
        if (m_closing || m_readPaused)
            return;
        if (m_readBudget <= 0) {
            if (!m_input.isEmpty() || m_socket->bytesAvailable() > 0)
                readLater();
            return;
        }
        if (m_socket->bytesAvailable() == 0)
            return;
    }
    readLater();
}

void HttpConnection::readLater()
{
    // Fairness to the other connections: the rest comes at the next turn.
    if (m_readQueued)
        return;
    m_readQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_readQueued = false;
            readInput();
        },
        Qt::QueuedConnection);
}

void HttpConnection::parseInput()
{
    if (m_parsing)
        return;
    m_parsing = true;
    // Input parsed whole is freed, not kept at its size for the next read;
    // the rest is kept in a buffer of its own size, as much as is counted.
    const auto dropParsed = [this](size_t parsed) {
        if (static_cast<qsizetype>(parsed) >= m_input.size())
            m_input.clear();
        else if (parsed > 0)
            m_input = QByteArray(m_input.constData() + parsed, m_input.size() - static_cast<qsizetype>(parsed));
        const qint64 front = m_consumed - m_input.size();
        m_inputReads.erase(m_inputReads.begin(),
                           std::find_if(m_inputReads.begin(), m_inputReads.end(),
                                         [front](const InputRead &read) { return read.end > front; }));
    };
    // Bytes that go on with a request are its client's progress.
    if (m_inMessage && !m_input.isEmpty())
        m_requestInputMs = clockMs();
    while (!m_closing && !m_input.isEmpty() && (m_inMessage || mayParse()) && m_readBudget > 0) {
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
    m_parsing = false;
    if (m_closing && !m_input.isEmpty()) {
        m_input.clear(); // closing: nothing more is parsed
        noteInput();
    }
    // Waits for room in the queue, for the client to take its answers or for
    // room in the total (a read whose share is spent goes on next turn, not
    // paused).
    if (!m_input.isEmpty() && !m_closing && m_readBudget > 0) {
        pauseReading(true);
        resumeReading();
    }
    // The handlers called from this parse have returned: what they answered
    // goes now, not with the event loop's next turn, when every connection
    // read meanwhile would have added its own.
    const std::vector<QObject *> retired = std::move(m_retired);
    m_retired.clear();
    for (QObject *object : retired)
        delete object;
}

void HttpConnection::retire(const Exchange &exchange)
{
    if (m_parsing) {
        m_retired.push_back(exchange.request);
        m_retired.push_back(exchange.response);
        return;
    }
    // Answered from elsewhere (a work done later, a time-out): whoever called
    // may still hold them.
    exchange.request->deleteLater();
    exchange.response->deleteLater();
}

void HttpConnection::refuse(int status, const QByteArray &reason, bool retryLater)
{
    m_closing = true;
    m_input.clear();
    // The request in progress is dropped: its handler never sees its end.
    if (current()) {
        retire(m_queue.takeLast());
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

void HttpConnection::startHeadDeadline()
{
    m_headFromMs = clockMs();
    m_headArmed = true;
    if (!m_headTimer.isActive())
        m_headTimer.start(m_headTimeoutMs);
}

void HttpConnection::headTimedOut()
{
    if (!m_headArmed)
        return; // the head came
    const qint64 elapsed = clockMs() - m_headFromMs;
    if (elapsed < m_headTimeoutMs) {
        m_headTimer.start(int(m_headTimeoutMs - elapsed)); // started for an earlier head
        return;
    }
    m_headArmed = false;
    if (m_closing)
        return;
    if (m_inMessage) {
        if (!m_lines || m_lines->admit("head timeout", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Request head not complete within" << m_headTimeoutMs << "ms";
        refuse(408, "Request Timeout");
    } else if (m_queue.isEmpty()) {
        // Connected and sent nothing.
        if (!m_lines || m_lines->admit("head missing", lcZvxHttp()))
            qCDebug(lcZvxHttp) << "Closing a connection that sent no request within" << m_headTimeoutMs << "ms";
        linger();
    }
}

void HttpConnection::restartDeadline()
{
    // The deadline moves; the timer is left running, and one that ends
    // before it starts again for the rest. Restarted at every request, it
    // would cost a walk of the thread's timers each time: two for every
    // connection.
    m_deadlineFromMs = clockMs();
    m_deadlineArmed = true;
    if (!m_timer.isActive())
        m_timer.start(m_timeoutMs);
}

void HttpConnection::timedOut()
{
    if (isLingering()) {
        lookAtLinger();
        return;
    }
    if (!m_deadlineArmed)
        return; // an answer is being made: it may take as long as it needs
    const qint64 now = clockMs();
    if (now - m_deadlineFromMs < m_timeoutMs) {
        m_timer.start(int(m_timeoutMs - (now - m_deadlineFromMs)));
        return;
    }
    if (!m_inMessage && !m_evicted) {
        // Between requests, and while closing, the time counts from the
        // client's last progress: one still taking its answers, however
        // slowly, is not idle.
        noteDelivery(now);
        const qint64 idle = now - qMax(m_deadlineFromMs, m_outputProgressMs);
        if (idle < m_timeoutMs) {
            m_timer.start(int(m_timeoutMs - idle));
            return;
        }
    }
    if (m_closing) {
        // Closing waits for the written answers: a client that does not
        // take them is cut off.
        if (m_queue.isEmpty())
            m_socket->abort();
        return;
    }
    if (m_inMessage) {
        if (!m_lines || m_lines->admit("request timeout", lcZvxHttp()))
            qCWarning(lcZvxHttp) << "Request not complete within" << m_timeoutMs << "ms";
        refuse(408, "Request Timeout");
    } else {
        if (!m_lines || m_lines->admit("idle", lcZvxHttp()))
            qCDebug(lcZvxHttp) << "Closing an idle connection";
        linger();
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
        if (m_socket->state() == QAbstractSocket::ConnectedState && !m_evicted) {
            const bool waiting = m_socket->bytesToWrite() > 0;
            const QByteArray status = done.response->serializeHead(done.keepAlive, done.http10);
            const QByteArray &body = done.response->m_body;
            const bool withBody = !done.head && !done.response->isBodyless() && !body.isEmpty();
            const bool shared = withBody && body.size() >= kSharedBodySize;
            if (!withBody) {
                send(status);
            } else if (!shared) {
                // One write: a small body after its head in a segment of
                // its own would wait for the head's acknowledgement.
                send(status + body);
            } else {
                send(status);
                const qint64 start = m_written;
                send(body);
                m_sharedParts.append({start, m_written, body, 0});
            }
            // A large answer is offered to the kernel now, not in a later
            // turn: what the kernel takes of it at once is not held here,
            // and the total sees the rest before the next request is read.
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
        retire(done);
        if (!done.keepAlive) {
            // Nothing after a closing response is answered.
            for (const Exchange &rest : std::as_const(m_queue))
                retire(rest);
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
        // Lingers once the last answer is with the kernel (here, or as the
        // rest is written, by bytesWritten); until then the time-out cuts
        // off a client that takes none of it.
        m_socket->flush();
        if (m_evicted)
            return;
        if (m_socket->bytesToWrite() == 0)
            linger();
        else
            restartDeadline();
        return;
    }
    if (wrote && m_queue.isEmpty() && !m_inMessage) {
        restartDeadline(); // idle from here
        waitFromNow();
    }
    // Reading paused while the queue was full: go on with what is waiting.
    if (wrote)
        resumeReading();
}

bool HttpConnection::mayParse() const
{
    if (m_queue.size() >= kMaxQueuedRequests)
        return false;
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent > HttpServer::MaxPendingOutput)
        return false;
    // A client that took all of its answers holds at most one beyond the
    // total: an ordinary request is answered at once however full it is.
    if (unsent == 0 && m_queue.isEmpty())
        return true;
    return !m_outputRoom || m_outputRoom();
}

void HttpConnection::resumeReading()
{
    if (!m_readPaused || m_parsing || m_closing || m_evicted)
        return;
    if (m_queue.size() >= kMaxQueuedRequests || m_socket->bytesToWrite() > HttpServer::MaxPendingOutput / 2)
        return; // flush() or the client's takes resume it
    if (!mayParse()) {
        // Only the total stands in the way.
        if (!m_waitsForRoom && m_waitForRoom) {
            m_waitsForRoom = true;
            m_waitForRoom(this);
        }
        return;
    }
    pauseReading(false);
    readLater();
}

void HttpConnection::roomReturned()
{
    m_waitsForRoom = false;
    resumeReading();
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
    self->m_headBeganMs = clockMs();
    self->m_requestInputMs = self->m_headBeganMs;
    self->restartDeadline(); // the whole request must arrive in time
    // The first head is due since the accept; a later one from its first byte.
    if (!self->m_headArmed)
        self->startHeadDeadline();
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
    HttpResponse *response = self->current()->response;
    if (self->current()->request->m_rawUrl.isEmpty() && at >= self->m_input.constData()
        && at < self->m_input.constData() + self->m_input.size()) {
        // Arrived with the read that took its first bytes: the request line
        // comes whole with them from a local client.
        const qint64 offset = self->m_consumed - self->m_input.size() + (at - self->m_input.constData());
        for (const InputRead &read : std::as_const(self->m_inputReads)) {
            if (read.end > offset) {
                response->m_requestArrivedMs = qMin(response->m_requestArrivedMs, read.ms);
                break;
            }
        }
    }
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
    self->m_headArmed = false;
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
        self->send("HTTP/1.1 100 Continue\r\n\r\n");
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
    self->m_deadlineArmed = false; // its answer may take as long as it needs
    if (self->m_lastRequest) {
        // Giving way: this answer is the last, nothing after it is parsed.
        exchange->keepAlive = false;
        self->m_closing = true;
        http_parser_pause(parser, 1);
    }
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
    // parse nothing more until it catches up. Its share of the turn spent:
    // the rest after the others.
    if (--self->m_readBudget <= 0 || !self->mayParse())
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

