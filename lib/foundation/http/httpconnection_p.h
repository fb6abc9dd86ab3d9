#pragma once

#include "httpserver.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <http_parser.h>

#include <functional>
#include <vector>

class LogBurst;
class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcZvxHttp)

// "Not Found" for 404; "Unknown" for a code without a phrase.
QByteArray httpReasonPhrase(int status);

// One client connection: parses requests as they arrive, hands them to the
// server's handler and writes the responses back in request order.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        int requestTimeoutMs = HttpServer::DefaultRequestTimeoutMs;
        int headTimeoutMs = HttpServer::DefaultHeadTimeoutMs;
        qint64 maxBodySize = HttpServer::MaxBodySize;
        LogBurst *lines = nullptr; // the server's
        // Told every change of the answers the socket holds unsent, and of
        // the input held for requests not yet answered. Of output, what is
        // of a body shared with other answers (shared: its data, at most
        // sharedSize bytes in all) is told apart, so that the server counts
        // it once however many connections hold it; the rest with a null
        // shared.
        std::function<void(HttpConnection *connection, qint64 delta, const char *shared, qint64 sharedSize)>
            outputChanged;
        std::function<void(HttpConnection *connection, qint64 delta)> inputChanged;
        // Whether the answers of all connections leave room for another;
        // and, when not, asked to call roomReturned() once they do.
        std::function<bool()> outputRoom;
        std::function<void(HttpConnection *connection)> waitForRoom;
        // The connection no longer holds a place: every answer is with the
        // kernel and its write side is shut (linger()).
        std::function<void(HttpConnection *connection)> lingers;
    };

    HttpConnection(QTcpSocket *socket, HttpServer::Handler handler, const Settings &settings, QObject *parent);
    ~HttpConnection() override;

    // Writes every finished response at the head of the queue.
    void flush();

    // A request has arrived whole and its answer is still being made, or
    // sent bytes wait to be read: closing would lose an answer or a request.
    bool isBusy() const;
    // Orders the connections by when they began to wait for their next
    // request: accepted, or the last answer handed to the socket.
    quint64 waitingSince() const { return m_waitingSince; }
    qint64 waitingMs() const { return m_waitingClock.elapsed(); }
    // A client that was answered on this connection and has no request
    // under way.
    bool isBetweenRequests() const { return m_written > 0 && !m_inMessage && m_queue.isEmpty() && m_input.isEmpty(); }
    // Since its client last did anything: connected, sent a byte of a
    // request (empty lines before one begin none), took output, or was
    // handed an answer.
    qint64 idleMs(qint64 nowMs) const
    {
        return qMin(qMin(waitingMs(), outputStalledMs(nowMs)), nowMs - m_requestInputMs);
    }
    // A request head has begun and is not complete.
    bool isInHead() const { return m_inMessage && !m_headComplete; }
    // Since the head in progress began to arrive.
    qint64 headMs(qint64 nowMs) const { return nowMs - m_headBeganMs; }
    // Nothing of a request in progress would be lost by closing now: no
    // request has arrived whole or waits unread, no answer waits to be
    // taken, and a head begun has been coming for at least slowHeadMs,
    // slower than a local client sends one.
    bool hasNoRequestInProgress(qint64 nowMs, int slowHeadMs) const;
    // Bytes of answers its client has yet to take into its own buffers.
    qint64 untakenOutput() const;
    // Gives way to a waiting client once its answers are out: the answer to
    // the request in progress (or the next one to arrive, when none is, its
    // input already read included) says the connection closes, nothing
    // after it is read, and the connection closes once its client has taken
    // it. One with none in progress whose client has yet to take an answer
    // already on its way closes once it has: that answer's head is out.
    void giveWayAfterAnswer();
    // Since giveWayAfterAnswer(), or -1.
    qint64 givingWayMs(qint64 nowMs) const { return m_givingWayFromMs < 0 ? -1 : nowMs - m_givingWayFromMs; }
    // Bytes handed to the socket since the accept: an answered connection.
    qint64 writtenBytes() const { return m_written; }
    bool isClosed() const { return m_evicted; }
    int pipelineDepth() const { return int(m_queue.size()); }
    // The counters the server's bounds weigh. Each is what this connection
    // holds now, and each clock says how long its client has let it hold
    // that without progress: a take of output, a byte of input. Rules:
    // - bytes are counted as held (sizes), never as the capacity of the
    //   buffers that hold them, which are kept near their sizes instead;
    // - a clock starts when something begins to be held and starts again at
    //   each progress of the client;
    // - time in which the server itself stopped reading the connection (its
    //   queue of requests full, its answers over MaxPendingOutput, all
    //   answers over MaxTotalOutput), or in which the client had taken all
    //   that reached the socket, does not count against the client;
    // - they are zero once the connection was evicted.
    //
    // Answers handed to the socket and not yet taken by the client.
    qint64 heldOutput() const { return m_heldOutput; }
    // Since the client last took output, or output began to wait.
    qint64 outputStalledMs(qint64 nowMs) const { return nowMs - m_outputProgressMs; }
    // Output the client has not taken, in the socket or in the kernel's
    // buffers: a connection that holds some is never one that waits for a
    // request. Looks at the kernel's send queue.
    bool holdsAnyOutput() const;
    // Looks at what the client took from the kernel's buffers: what reaches
    // it is progress of its own, which the kernel may report as room to
    // write only a few reads later.
    void noteDelivery(qint64 nowMs);
    // The answers of all connections have room again: reads a request
    // that waited for it.
    void roomReturned();
    // Unparsed input (in the socket and in the parser's buffer), and the
    // bodies of the requests not yet answered.
    qint64 heldInput() const { return m_heldInput; }
    // Since the client last sent a byte, or input began to be held, without
    // the time reading was paused by the server.
    qint64 inputStalledMs(qint64 nowMs) const;
    // The order in which the connections were accepted.
    quint64 acceptOrder() const { return m_acceptOrder; }
    // The server's clock of these counters (steady, in ms).
    static qint64 clockMs();
    bool isClosing() const { return m_closing; }
    // Input beyond what all connections may hold: refuses the request in
    // progress with 503 and Retry-After, drops what is unparsed and closes
    // once the answers before it are written.
    void shedInput();
    // Closed at once, nothing more read or answered: for a client that takes
    // none of its answers.
    void evict();
    // Closes without a reset once every answer handed over is out: the write
    // side is shut, so that the client reads all of them and then the end,
    // and what it still sends is read and dropped until it closes too, at
    // most LingerMs after it took the last answer (or a body's worth of
    // bytes), before the descriptor is closed. A close with input unread, or
    // input arriving after it, would make the kernel reset the connection,
    // and the client would lose the answers not yet taken. From here the
    // connection counts as closed: its place is free (told by lingers), and
    // nothing more is parsed or answered. One whose answers are not all
    // handed to the kernel closes once they are.
    void linger();
    // Lingering: its write side shut, waiting for its client's close.
    bool isLingering() const { return m_lingerFromMs >= 0; }
    qint64 lingeringSince() const { return m_lingerFromMs; }
    // Ends lingering now.
    void endLinger();
    static constexpr int LingerMs = 2000;

private:
    // Makes the last answer queued the connection's last.
    void lastAnswerIsQueued();
    struct Exchange
    {
        HttpRequest *request = nullptr;
        HttpResponse *response = nullptr;
        bool complete = false;  // the whole request has arrived
        bool keepAlive = false;
        bool http10 = false;
        bool head = false;
    };

    void readInput();
    void takeInput();
    // Drops what waits unread in the socket; how many bytes.
    qint64 dropUnread();
    // readInput() once at the next turn, however often asked.
    void readLater();
    // An exchange that is over: deleted once the parse that answered it is,
    // else by the event loop.
    void retire(const Exchange &exchange);
    void parseInput();
    void refuse(int status, const QByteArray &reason, bool retryLater = false);
    // Hands bytes to the socket.
    void send(const QByteArray &bytes);
    void noteInput();
    // Reading stops until the queue has room or the client takes its
    // answers; the input clock stops meanwhile.
    void pauseReading(bool paused);
    // A whole time-out from now for m_timer.
    void restartDeadline();
    // The head is due within its time-out from now.
    void startHeadDeadline();
    void timedOut();
    void headTimedOut();
    void waitFromNow();
    void noteOutput();
    // Whether another request may be parsed now: the queue has room, the
    // client took enough of its answers, and the answers of all connections
    // leave room for one more (or this client took all of its own, so that
    // it holds one at most beyond them).
    bool mayParse() const;
    // Reads again once it may, after a pause of the server's.
    void resumeReading();
    // Closes a connection whose client took none of its answers for the
    // request time-out.
    void outputStalled();
    // Whether lingering is over: LingerMs after the client took the last of
    // its answers, or the request time-out after it last took any.
    void lookAtLinger();
    int stallLookMs() const;
    Exchange *current();

    static const http_parser_settings &parserSettings();
    static int onMessageBegin(http_parser *parser);
    static int onUrl(http_parser *parser, const char *at, size_t length);
    static int onHeaderField(http_parser *parser, const char *at, size_t length);
    static int onHeaderValue(http_parser *parser, const char *at, size_t length);
    static int onHeadersComplete(http_parser *parser);
    static int onBody(http_parser *parser, const char *at, size_t length);
    static int onMessageComplete(http_parser *parser);
    void commitHeader();

    QTcpSocket *m_socket;
    HttpServer::Handler m_handler;
    http_parser m_parser;
    QByteArray m_input;
    QList<Exchange> m_queue;
    // Requests and responses answered during the parse under way. Deleted
    // as it ends: left to the event loop, every connection read in one of
    // its turns would keep all it answered meanwhile, hundreds of bytes a
    // request for requests of some fifty.
    std::vector<QObject *> m_retired;
    bool m_inMessage = false;
    QByteArray m_field;
    QByteArray m_value;
    bool m_lastWasValue = false;
    qint64 m_bodySize = 0;
    qint64 m_dropped = 0; // read while closing
    int m_rejectStatus = 0;   // answer for the current request instead of the handler
    int m_failStatus = 0;     // set by a callback that stops the parser
    bool m_closing = false;   // no more input; close once the queue is written
    bool m_parsing = false;
    // Requests the read under way may still parse (kRequestsPerRead).
    int m_readBudget = 0;
    bool m_readQueued = false;
    bool m_readPaused = false;  // input waits until the queue has room (pauseReading())
    bool m_offering = false;    // an answer is handed to the kernel from flush()
    bool m_headComplete = false; // of the request in progress
    bool m_evicted = false;
    // The request in progress, or the next, is the last (giveWayAfterAnswer()).
    bool m_lastRequest = false;
    qint64 m_givingWayFromMs = -1;
    qint64 m_headBeganMs = 0;
    quint64 m_waitingSince = 0;
    QElapsedTimer m_waitingClock;
    LogBurst *m_lines;
    qint64 m_maxBodySize;
    std::function<void(HttpConnection *, qint64, const char *, qint64)> m_outputChanged;
    std::function<void(HttpConnection *, qint64)> m_inputChanged;
    qint64 m_heldOutput = 0;
    // Bytes handed to the socket in all, and of those taken by the kernel.
    qint64 m_written = 0;
    qint64 m_taken = 0;
    // Bodies handed over shared (where they begin and end in bytes handed
    // over), and what of each was last told as held.
    struct SharedPart
    {
        qint64 start;
        qint64 end;
        // Held while counted: the server counts it by its data's address,
        // which must not pass to another body until this count is returned.
        QByteArray body;
        qint64 told;
    };
    QList<SharedPart> m_sharedParts;
    // Held output outside those, as last told.
    qint64 m_toldOwnOutput = 0;
    qint64 m_outputProgressMs = 0;
    // Of what was taken, what reached the client's own buffers.
    qint64 m_delivered = 0;
    std::function<bool()> m_outputRoom;
    std::function<void(HttpConnection *)> m_waitForRoom;
    // Paused for want of room in the total, and told the server so.
    bool m_waitsForRoom = false;
    // Armed while output waits: the client must take some within the
    // request time-out.
    QTimer m_stallTimer;
    qint64 m_heldInput = 0;
    // Bytes the client sent in all: taken from the socket, or waiting there.
    qint64 m_received = 0;
    qint64 m_consumed = 0;
    qint64 m_inputProgressMs = 0;
    // When bytes of a request last came: empty lines between requests are
    // no progress.
    qint64 m_requestInputMs = 0;
    // The reads whose bytes m_input still holds: where each ends in the
    // client's stream, and when it was taken, for a request's arrival.
    // Merged into the last past kMaxInputReads.
    struct InputRead
    {
        qint64 end;
        qint64 ms;
    };
    std::vector<InputRead> m_inputReads;
    qint64 m_readPausedAtMs = 0;
    quint64 m_acceptOrder = 0;
    // Armed while a request arrives and while the connection idles or
    // closes; not while answers are pending. Idle and closing, it ends
    // m_timeoutMs after the client's last progress on its output.
    QTimer m_timer;
    int m_timeoutMs;
    qint64 m_deadlineFromMs = 0;
    bool m_deadlineArmed = false;
    std::function<void(HttpConnection *)> m_lingers;
    // Since the write side was shut (-1 while not), the client's last take
    // then, and what it had yet to take at the look before.
    qint64 m_lingerFromMs = -1;
    qint64 m_lingerProgressMs = 0;
    qint64 m_lingerUnsent = 0;
    // Armed from accept until the first head is complete, and for every
    // later request from its first byte until its head is complete.
    QTimer m_headTimer;
    int m_headTimeoutMs;
    qint64 m_headFromMs = 0;
    bool m_headArmed = false;
};
