#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <deque>
#include <functional>

class AcceptGate;
class HttpConnection;
class LogBurst;
class QSocketNotifier;
class QTcpServer;
class QTimer;

// One HTTP/1.1 request as the client sent it. It belongs to its connection
// and lives until its response has been written or the client goes away;
// code that answers later keeps a QPointer.
class HttpRequest : public QObject
{
    Q_OBJECT
public:
    QByteArray method() const { return m_method; }
    // The request target as sent (origin form: path and query).
    QByteArray rawUrl() const { return m_rawUrl; }
    QUrl url() const { return m_url; }
    // Header names in lower case; repeated headers joined by ", ".
    const QHash<QByteArray, QByteArray> &headers() const { return m_headers; }
    QByteArray header(const QByteArray &name) const { return m_headers.value(name.toLower()); }
    QHostAddress remoteAddress() const { return m_remoteAddress; }

    // Keeps the body as it arrives, up to atMost bytes (-1: all of it). The
    // server refuses bodies over HttpServer::MaxBodySize in any case.
    void collectData(int atMost = -1);
    QByteArray collectedData() const { return m_body; }
    bool isComplete() const { return m_complete; }

Q_SIGNALS:
    void data(const QByteArray &chunk);
    // The whole request, body included, has arrived.
    void end();

private:
    friend class HttpConnection;
    explicit HttpRequest(QObject *parent);
    void appendBody(const char *at, size_t length);

    QByteArray m_method;
    QByteArray m_rawUrl;
    QUrl m_url;
    QHash<QByteArray, QByteArray> m_headers;
    QHostAddress m_remoteAddress;
    QByteArray m_body;
    qint64 m_collectLimit = 0;
    bool m_collecting = false;
    bool m_complete = false;
};

// The answer to one request. Nothing goes out before end(); the connection
// then writes the responses in the order of their requests.
class HttpResponse : public QObject
{
    Q_OBJECT
public:
    void setStatusCode(int code) { m_status = code; }
    int statusCode() const { return m_status; }
    // Sets a header, replacing one of the same name (case-insensitive).
    // Names or values with line breaks are refused: they would split the
    // response.
    void addHeader(const QByteArray &name, const QByteArray &value);
    QByteArray header(const QByteArray &name) const;
    // Appends to the body.
    void write(const QByteArray &data);
    // Finishes the response; later calls do nothing.
    void end(const QByteArray &data = QByteArray());
    bool isEnded() const { return m_ended; }
    // Requests of its connection that have arrived and wait for their
    // answers to be written, this one included: how deep the client
    // pipelines.
    int connectionPipeline() const;
    // Ends with the status, headers and body of answer: one answer made for
    // several requests, its body shared, not copied.
    void endAs(const HttpResponse &answer);
    // When its request began to arrive: the read that took its first byte
    // from the kernel, on the steady clock in ms. A request pipelined behind
    // others arrives with them, however long it then waits to be parsed.
    qint64 requestArrivedMs() const { return m_requestArrivedMs; }

Q_SIGNALS:
    // end() was called; the answer goes to the socket next.
    void ended();
    // The response has been handed to the socket.
    void done(bool lastOnConnection);

private:
    friend class HttpConnection;
    explicit HttpResponse(HttpConnection *connection);
    // The status line and headers; the body is handed over on its own, so
    // that a large one is shared with the socket instead of copied.
    QByteArray serializeHead(bool keepAlive, bool http10) const;
    // 1xx, 204 and 304 have no body, not even its length.
    bool isBodyless() const;

    HttpConnection *m_connection;
    int m_status = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    QByteArray m_body;
    bool m_ended = false;
    qint64 m_requestArrivedMs = 0;
};

// A small HTTP/1.1 server over http-parser: keep-alive and pipelining,
// chunked request bodies, and the refusals the loopback server needs (403
// for a Host that is not a loopback name, 413 over MaxBodySize, 400 and
// closing the connection for anything malformed, 408 for a request or a
// request head that does not arrive in time). At the connection cap, a client
// that waits to be accepted takes the place of a connection whose own client
// has done nothing for a while, or of a keep-alive between requests, or else
// one closes after its answer in progress, so that no crowd of clients, idle
// or busy, can shut the others out; no answer is cut for it.
class HttpServer : public QObject
{
    Q_OBJECT
public:
    // Called once per request when its headers have arrived; the body
    // follows through the request's data() and end() signals.
    using Handler = std::function<void(HttpRequest *, HttpResponse *)>;

    static constexpr qint64 MaxBodySize = 1024 * 1024;
    static constexpr int DefaultRequestTimeoutMs = 30 * 1000;
    // The head of a request (request line and headers) comes in one piece
    // from a local client; one that trickles it is cut off after this.
    static constexpr int DefaultHeadTimeoutMs = 10 * 1000;
    // At the cap with a client waiting and no connection that may give way
    // yet, how often the server looks again.
    static constexpr int MakeRoomRetryMs = 100;
    // At the cap, how long a connection's client must have done nothing (no
    // byte sent, nothing taken) before the connection gives way to a waiting
    // client. Quiet: one with no answer taken yet, as a local client sends
    // its request as it connects. Answered: a keep-alive client that took all
    // its answers, whose next request may follow a pause of its own.
    // Connections with answers being made or not yet taken never give way.
    static constexpr int DefaultQuietGiveWayMs = 500;
    static constexpr int DefaultAnsweredGiveWayMs = 5000;
    // A head still coming after this long is no request in progress: a
    // local client writes its head at once, in one piece or a few within
    // microseconds; this leaves room for one descheduled between two writes
    // on a busy machine. One that trickles it may be closed at the cap like
    // a keep-alive between requests.
    static constexpr int SlowHeadMs = 200;
    // Connections served at once; at the cap the server stops accepting
    // until one closes (the rest wait in the kernel's backlog). Far above
    // what local clients need, so that clients which connect and send
    // nothing (each costs a descriptor and a few KiB until its head
    // deadline) do not bring the port to the cap where every newcomer waits
    // for an eviction behind them; far below the descriptors the service
    // may open.
    static constexpr int DefaultMaxConnections = 512;
    // Connections the kernel holds complete until they are accepted (it
    // caps this at net.core.somaxconn). A full backlog drops a new client's
    // handshake, and its retry comes only a second later: clients that
    // connect faster than they are taken must wait here instead.
    static constexpr int ListenBacklog = 4096;
    // Answers written but not yet taken by the client; above this a
    // connection reads no further requests until the client catches up.
    static constexpr qint64 MaxPendingOutput = 1024 * 1024;
    // Answers not yet taken that all connections together may hold, outside
    // the kernel's buffers. Nobody is closed to keep it: at it, a connection
    // reads its next request only once there is room again (in the order
    // they came to wait), unless its client has taken all its answers and
    // has none in the making, so that an ordinary request is answered at
    // once; costly answers (HttpWorkQueue) are made only while there is
    // room. A body several connections hold shared counts once. So the
    // total exceeds it by at most the answers to the requests read while
    // there was room (a turn's, and the costly ones being made) and one
    // answer for each connection whose client had taken all of its own.
    static constexpr qint64 MaxTotalOutput = 32 * 1024 * 1024;
    // What all connections together may hold of requests not yet answered:
    // unparsed input and bodies, as bytes held. Above it the connection that
    // has held the most the longest without sending more (bytes times time,
    // not counting the time the server itself paused reading it) is refused
    // (503 with Retry-After) and closed, again until the total is within the
    // bound; a client that sends its request at once is not held up.
    static constexpr qint64 MaxTotalInput = 16 * 1024 * 1024;
    // A connection the server closes (to make room, idle, or after an answer
    // that says it closes) shuts its write side once its answers are out
    // and reads and drops what its client still sends, until the client
    // closes too or for a short while after it took the last answer
    // (HttpConnection::LingerMs), so that the kernel resets nothing the
    // client has yet to take. Such a connection holds no place under the
    // cap; at most this many linger beside the cap (their descriptors
    // besides those of the connections served), and beyond them the one
    // lingering longest is closed at once.
    static constexpr int MaxLingering = 64;

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress &address, quint16 port, Handler handler);
    // A request must arrive whole within this time of its first byte (else
    // 408), a connection with nothing to receive or answer closes after it
    // has passed since its client last took output or sent anything, and
    // one whose client takes none of the answers it holds closes after it
    // (the only close for want of reading: long enough for what the
    // kernel's buffers hide of a slow reader's takes).
    // Applies to connections accepted afterwards.
    void setRequestTimeout(int ms) { m_requestTimeoutMs = ms; }
    // The head of a connection's first request must be complete within this
    // time of its accept, the head of every later one within this time of
    // its first byte (else 408, or closing when nothing came). Applies to
    // connections accepted afterwards.
    void setHeadTimeout(int ms) { m_headTimeoutMs = ms; }
    // Request bodies over this get 413 (at most MaxBodySize): a server whose
    // routes read no body refuses one as soon as its head announces it,
    // without reading it. Applies to connections accepted afterwards.
    void setMaxBodySize(qint64 bytes) { m_maxBodySize = qBound<qint64>(0, bytes, MaxBodySize); }
    void setMaxConnections(int count);
    int connectionCount() const;
    void setGiveWayAfter(int quietMs, int answeredMs);
    void setMaxTotalOutput(qint64 bytes) { m_maxTotalOutput = qMax<qint64>(1, bytes); }
    // Answers written by all connections and not yet taken by their clients;
    // a body several connections share counts once.
    qint64 heldOutput() const { return m_heldOutput; }
    // Whether the answers held leave room for more.
    bool hasOutputRoom() const { return m_heldOutput < m_maxTotalOutput; }
    void setMaxTotalInput(qint64 bytes) { m_maxTotalInput = qMax<qint64>(1, bytes); }
    // Input all connections hold for requests not yet answered.
    qint64 heldInput() const { return m_heldInput; }
    // Free descriptors accepting leaves (Platform::DescriptorReserve).
    void setDescriptorReserve(long count);
    bool isListening() const;
    quint16 serverPort() const;
    QString errorString() const;

    // True for 127.0.0.1, localhost and [::1], with or without a port.
    static bool isLoopbackHost(const QByteArray &hostHeader);

Q_SIGNALS:
    // The answers held were at or over MaxTotalOutput and have room again.
    void outputRoomReturned();

private:
    void acceptConnections();
    void listenerReadable();
    void updateNotifier(bool accepting);
    // At the cap with a client waiting: closes as many connections as
    // clients wait, of those whose client has done nothing for its span
    // (DefaultQuietGiveWayMs) and then of the keep-alives between requests
    // (a head slower than SlowHeadMs counts as none), the longest idle
    // first, each lingering (MaxLingering); with too few such, tells others
    // (the least left to take first) to close after the answer to their
    // request in progress. An answer being made or taken is never cut.
    void makeRoom();
    void outputChanged(HttpConnection *connection, qint64 delta, const char *shared, qint64 sharedSize);
    // Once a turn while there is room: lets in a share of the connections
    // that wait for it, in their order, and tells the costly answers.
    void roomPass();
    void roomPassSoon();
    void inputChanged(HttpConnection *connection, qint64 delta);
    void shedInput();
    // A connection closing without a reset frees its place now.
    void lingers(HttpConnection *connection);
    // Drops a connection that goes from the holders.
    void forget(HttpConnection *connection);

    // Listens; the connections are accepted here, one at a time as the
    // gate allows, never in a batch by QTcpServer.
    QTcpServer *m_server;
    QSocketNotifier *m_notifier = nullptr;
    AcceptGate *m_gate;
    Handler m_handler;
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
    int m_headTimeoutMs = DefaultHeadTimeoutMs;
    qint64 m_maxBodySize = MaxBodySize;
    QTimer *m_roomRetry;
    int m_quietGiveWayMs = DefaultQuietGiveWayMs;
    int m_answeredGiveWayMs = DefaultAnsweredGiveWayMs;
    // Lines that clients cause, shared by the connections.
    LogBurst *m_lines;
    qint64 m_maxTotalOutput = MaxTotalOutput;
    qint64 m_heldOutput = 0;
    // The most held since the port last said so, for the line that says it.
    qint64 m_mostHeldOutput = 0;
    // What the connections hold together of each body handed over shared
    // (QByteArray's implicit sharing), by its data; counted once.
    QHash<const char *, qint64> m_sharedOutput;
    // Connections whose next request waits for room, in the order they came.
    std::deque<QPointer<HttpConnection>> m_roomWaiters;
    // The total reached its bound since room was last told.
    bool m_outputWasFull = false;
    bool m_roomPassQueued = false;
    qint64 m_maxTotalInput = MaxTotalInput;
    qint64 m_heldInput = 0;
    // The connections holding input: its bound ranks only these, not every
    // connection.
    QSet<HttpConnection *> m_inputHolders;
    // Connections whose place was freed as they began to linger, until they
    // are deleted.
    QSet<HttpConnection *> m_lingering;
};
