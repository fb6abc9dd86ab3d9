#pragma once

// Clients of a loopback HTTP server for its tests: raw sockets, a QTcpSocket
// exchange, curl, and a parser of the answers they get.

#include <QByteArray>
#include <QEventLoop>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <atomic>

class HttpServer;
class QTcpSocket;

namespace HttpClients {

struct Reply
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

// Splits a byte stream into the responses it holds; false while incomplete.
bool parseResponses(const QByteArray &stream, QList<Reply> *out);

// A loopback client of port with a receive buffer of that size (0: the
// kernel's own), blocking or not; -1 when it cannot connect.
int loopbackClient(quint16 port, int receiveBuffer, bool blocking);

// Sends chunks to port as separate packets and gathers the answers until
// expected came, or (closed given) until the server closed the connection.
QList<Reply> exchange(const QList<QByteArray> &chunks, int expected, bool *closed, quint16 port);

// What a client that reads saw: answers asked for and got whole, and
// connections the server closed before all their answers had come, and
// bytes received (by readInGulps: the most a closed connection brought).
struct ReaderSaw
{
    int asked = 0;
    int whole = 0;
    int closed = 0;
    qint64 received = 0;
};

// A keep-alive client (receive buffer of that size, 0: the kernel's own)
// that asks for path answers times, one after the other, and takes each
// answer in gulps of gulp bytes with a pause after each (from shortestMs to
// longestMs, drawn alike in every run); a connection the server closes is
// opened anew for the next. Ends early at stop.
ReaderSaw readInGulps(quint16 port, const QByteArray &path, qint64 expected, int receiveBuffer, int gulp,
                      int shortestMs, int longestMs, int answers, const std::atomic<bool> &stop);

// count keep-alive clients (receive buffer receiveBuffer) that pipeline
// requests for path, depth at a time while their own unsent requests stay
// under 256 KiB, and take one gulp of gulp bytes every pauseMs each; a
// client closed by the server connects anew. Runs until stop; returns how
// many connections were opened.
int pipelineSlowly(quint16 port, const QByteArray &path, int count, int receiveBuffer, int depth, int gulp,
                   int pauseMs, const std::atomic<bool> &stop);

// Clients that ask for path and never read, count at a time, each replaced
// by a new one (younger than any reader) after lifeMs or once the server
// closed it. How many connected.
int nonReadersUntil(quint16 port, const QByteArray &path, int count, int lifeMs, const std::atomic<bool> &stop);

// What a client of a crowd that never pauses saw: answers got whole,
// connections closed after an answer that said so, closed with nothing of an
// answer begun (a request not yet read, or a head still coming), and closed
// in the midst of an answer (cut).
struct CrowdSaw
{
    int whole = 0;
    int closedAfterAnswer = 0;
    int closedBetween = 0;
    int cut = 0;
};

// A keep-alive client that asks for path again as soon as each answer is
// whole, its head in one piece (pieceGapMs 0) or in two pieceGapMs apart; a
// connection the server closes is opened anew. Runs until stop.
CrowdSaw askWithoutPause(quint16 port, const QByteArray &path, int pieceGapMs, const std::atomic<bool> &stop);

// A client that sends only an empty line (CRLF) every everyMs and never
// begins a request; a connection the server closes is opened anew. Runs
// until stop; returns how many connections were opened.
int sendEmptyLines(quint16 port, int everyMs, const std::atomic<bool> &stop);

// Whether server has read everything client sent.
bool serverHasRead(const HttpServer &server, const QTcpSocket &client);

// Whether the connection of a client's descriptor was reset: by its read's
// error, or (a reset after the peer's FIN, which reads as the end) by the
// socket's pending error or its state.
bool wasReset(int descriptor);

// curl's output for args, the event loop turning meanwhile; empty when it
// did not end.
QByteArray curl(const QStringList &args, int *exitCode = nullptr);

// Waits for condition, with the event loop turning all along: QTest's waits
// sleep 10 ms between turns, which paces a transfer between sockets of this
// thread to a kernel buffer a turn.
template<typename Condition>
bool turnUntil(Condition condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    look.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!condition())
        loop.exec();
    return condition();
}

} // namespace HttpClients
