// Requests per second of the loopback HTTP server with a trivial route,
// against one keep-alive client and against 16 at once on 127.0.0.1, with
// the answer made at once or through the work queue; and of answers of
// 1 MB made once and kept, as a device's tree is; and of those 1 MB answers
// while the port is over its total output bound beside many connections
// whose clients hold answers unread (what ranking them costs); and of small
// answers written over that bound beside 50 or 500 such connections, whose
// cost should not grow with them; and what crowds of 150 and 500 hostile
// clients of each kind make the port hold (resident memory, the most held,
// connections closed, the slowest fresh request), and how far apart the
// kernel shows the takes of a reader at 20 KB/s; and how long a fresh client
// waits at the connection cap beside crowds that never pause (keep-alives
// asking again at once, heads in two pieces, non-readers, a mix with churn).
#include "httpserverwrapper.h"

#include <QCoreApplication>
#include <QUrlQuery>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_port{0};
std::atomic<HttpServer *> g_server{nullptr};
constexpr int kLargeAnswer = 1000 * 1000;

// The server with its own event loop, as on the connector's main thread.
class ServerThread : public QThread
{
protected:
    void run() override
    {
        HttpServerWrapper server;
        server.addRoute(QStringLiteral("/"), [](HttpRequest *, HttpResponse *response) { response->end("ok"); });
        const QByteArray large(kLargeAnswer, 'x');
        server.addRoute(QStringLiteral("/large"), [large](HttpRequest *, HttpResponse *response) { response->end(large); });
        // The last part of a large answer, of the size asked (?size=...).
        server.addRoute(QStringLiteral("/part"), [large](HttpRequest *request, HttpResponse *response) {
            const qsizetype size = qBound(0, QUrlQuery(request->url()).queryItemValue(QStringLiteral("size")).toInt(),
                                          kLargeAnswer);
            response->end(large.right(size));
        });
        // Under the size at which a body is shared: each holder counts its own.
        server.addRoute(QStringLiteral("/held"), [](HttpRequest *, HttpResponse *response) {
            response->end(QByteArray(200 * 1024, 'h'));
        });
        HttpWorkQueue *queue = server.workQueue();
        // Made for each request, as a device's values since a time are.
        server.addRoute(QStringLiteral("/made"), [queue](HttpRequest *, HttpResponse *response) {
            queue->run(response, [](HttpResponse *response, HttpWorkQueue::Ticket) {
                static int made = 0;
                response->end(QByteArray(kLargeAnswer + ++made % 4096, 'm'));
            });
        });
        server.addRoute(QStringLiteral("/queued"), [queue](HttpRequest *, HttpResponse *response) {
            queue->run(response, [](HttpResponse *response, HttpWorkQueue::Ticket) { response->end("ok"); });
        });
        const int port = server.listen(QHostAddress::LocalHost, 0);
        g_server = server.server();
        g_port = port > 0 ? port : -1;
        if (port > 0)
            exec();
    }
};

int connectClient(int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_port.load()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until `count` whole responses (each ending in the body "ok") arrived.
bool readResponses(int fd, int count, std::string &buffer)
{
    int seen = 0;
    char chunk[16384];
    while (seen < count) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buffer.find("\r\n\r\nok")) != std::string::npos) {
            buffer.erase(0, pos + 6);
            ++seen;
        }
    }
    return true;
}

std::string requestText(bool queued)
{
    return queued ? "GET /queued HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  : "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void requests(benchmark::State &state)
{
    const int depth = static_cast<int>(state.range(0));
    const bool queued = state.range(1) != 0;
    const int fd = connectClient();
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::string request;
    for (int i = 0; i < depth; ++i)
        request += requestText(queued);
    std::string buffer;
    for (auto _ : state) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())
            || !readResponses(fd, depth, buffer)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * depth);
    ::close(fd);
}

// One request on each of `connections` keep-alive connections per round.
void concurrent(benchmark::State &state)
{
    const int connections = static_cast<int>(state.range(0));
    const std::string request = requestText(state.range(1) != 0);
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectClient();
        if (fd < 0) {
            state.SkipWithError("cannot connect");
            break;
        }
        fds.push_back(fd);
    }
    std::vector<std::string> buffers(fds.size());
    for (auto _ : state) {
        if (int(fds.size()) != connections)
            break;
        bool ok = true;
        for (int fd : fds)
            ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
        for (size_t i = 0; ok && i < fds.size(); ++i)
            ok = readResponses(fds[i], 1, buffers[i]);
        if (!ok) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * connections);
    for (int fd : fds)
        ::close(fd);
}

// Runs on the server's thread and waits for it.
template<typename F>
auto onServer(F function)
{
    decltype(function()) result{};
    QMetaObject::invokeMethod(g_server.load(), [&] { result = function(); }, Qt::BlockingQueuedConnection);
    return result;
}

// Answers of 1 MB, one request per round trip, read by their length; with
// holders, beside that many connections whose clients asked for two answers
// of 200 KB and read nothing, the total output bound set so that each of
// the reader's answers crosses it while no holder is closed, and `trailing`
// small answers pipelined after each large one. Counts the large answers,
// or the small ones where smallCounted.
void answersBesideHolders(benchmark::State &state, int holders, int trailing, bool smallCounted)
{
    std::vector<int> held;
    const std::string holdRequest = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Not closed while they come.
    onServer([] {
        g_server.load()->setMaxTotalOutput(qint64(1) << 40);
        return 0;
    });
    for (int i = 0; i < holders; ++i) {
        const int fd = connectClient(4096);
        if (fd < 0 || ::write(fd, holdRequest.data(), holdRequest.size()) != ssize_t(holdRequest.size())) {
            state.SkipWithError("cannot connect a holder");
            return;
        }
        held.push_back(fd);
    }
    if (holders > 0) {
        // What they hold settles once their answers filled the kernel's buffers.
        qint64 last = -1;
        for (int look = 0; look < 200; ++look) {
            QThread::msleep(50);
            const qint64 now = onServer([] { return g_server.load()->heldOutput(); });
            if (now == last && now > 0)
                break;
            last = now;
        }
        onServer([last] {
            g_server.load()->setMaxTotalOutput(last + 256 * 1024);
            return 0;
        });
    }
    const int fd = connectClient();
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    // Beside holders, small answers follow the large one, each written while
    // the large one still waits: a rise over the bound apiece.
    std::string request = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < trailing; ++i)
        request += requestText(false);
    std::vector<char> chunk(256 * 1024);
    std::string head;
    std::string rest;
    for (auto _ : state) {
        bool ok = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
        // The head ends within the first read; the rest is the body.
        size_t body = 0;
        head.clear();
        while (ok) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n <= 0) {
                ok = false;
                break;
            }
            if (head.find("\r\n\r\n") == std::string::npos) {
                head.append(chunk.data(), static_cast<size_t>(n));
                const size_t end = head.find("\r\n\r\n");
                if (end != std::string::npos)
                    body = head.size() - end - 4;
            } else {
                body += static_cast<size_t>(n);
            }
            if (body >= size_t(kLargeAnswer)) {
                const size_t over = body - size_t(kLargeAnswer);
                rest.assign(chunk.data() + n - over, over);
                break;
            }
        }
        ok = ok && (trailing == 0 || readResponses(fd, trailing, rest));
        if (!ok) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (smallCounted ? trailing : 1));
    state.SetBytesProcessed(state.iterations() * int64_t(kLargeAnswer));
    ::close(fd);
    for (int holder : held)
        ::close(holder);
    onServer([] {
        g_server.load()->setMaxTotalOutput(HttpServer::MaxTotalOutput);
        return 0;
    });
}

void largeAnswers(benchmark::State &state)
{
    const int holders = static_cast<int>(state.range(0));
    answersBesideHolders(state, holders, holders > 0 ? 200 : 0, false);
}

// 2000 small answers pipelined behind each large one, beside that many
// holders: per small answer the same time with 50 and with 500.
void smallAnswersOverTheBound(benchmark::State &state)
{
    answersBesideHolders(state, static_cast<int>(state.range(0)), 2000, true);
}

long residentKiB()
{
    long pages = 0;
    long resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

enum Crowd { NonReaders, Pipeliners, OneGulp, IdleHolders };

// count hostile clients of one kind for 3 s, each connecting anew once
// closed: non-readers of answers made per request, non-readers that
// pipeline 4 small requests at a time, clients that take one gulp of 64 KiB
// of a shared large answer and stop, clients that connect and send nothing.
// Beside them a fresh client asks for a small answer every 50 ms. Counts:
// resident memory grown (KiB), the most the port held, connections the port
// closed, the slowest fresh answer (ms).
void crowd(benchmark::State &state)
{
    const auto kind = Crowd(state.range(0));
    const int count = int(state.range(1));
    const std::string request = kind == NonReaders ? "GET /made HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        : kind == OneGulp                         ? "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        : kind == Pipeliners                      ? std::string(requestText(false)) + requestText(false)
                + requestText(false) + requestText(false)
                                                  : std::string();
    for (auto _ : state) {
        const long residentBefore = residentKiB();
        std::vector<int> clients(size_t(count), -1);
        std::vector<char> buffer(64 * 1024);
        std::atomic<bool> stop{false};
        std::atomic<qint64> most{0};
        std::thread watch([&] {
            for (int i = 0; i < 10000 && !stop; ++i) {
                most = qMax(most.load(), onServer([] { return g_server.load()->heldOutput(); }));
                QThread::msleep(10);
            }
        });
        int closed = 0;
        qint64 slowestMs = 0;
        QElapsedTimer clock;
        clock.start();
        QElapsedTimer fresh;
        fresh.start();
        for (int round = 0; round < 100000 && clock.elapsed() < 3000; ++round) {
            for (int &fd : clients) {
                if (fd >= 0) {
                    pollfd state{fd, POLLRDHUP, 0};
                    if (!(::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
                        if (kind == OneGulp)
                            (void)::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                        continue;
                    }
                    ::close(fd);
                    ++closed;
                }
                fd = connectClient(kind == OneGulp ? 0 : 4096);
                if (fd >= 0 && !request.empty())
                    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (fresh.elapsed() >= 50) {
                fresh.restart();
                QElapsedTimer asked;
                asked.start();
                const int fd = connectClient();
                std::string answer;
                const std::string small = requestText(false);
                if (fd >= 0 && ::write(fd, small.data(), small.size()) == ssize_t(small.size())
                    && readResponses(fd, 1, answer))
                    slowestMs = qMax(slowestMs, asked.elapsed());
                else
                    slowestMs = qMax<qint64>(slowestMs, 1000000);
                if (fd >= 0)
                    ::close(fd);
            }
            QThread::msleep(10);
        }
        stop = true;
        watch.join();
        state.counters["residentGrownKiB"] = double(residentKiB() - residentBefore);
        state.counters["mostHeldKiB"] = double(most.load() / 1024);
        state.counters["closedByPort"] = double(closed);
        state.counters["slowestFreshMs"] = double(slowestMs);
        for (int fd : clients) {
            if (fd >= 0)
                ::close(fd);
        }
    }
}

// A reader that takes 2 KiB every 100 ms (20 KB/s) of a 1 MB answer with the
// kernel's default buffers, for 10 s: the largest step in which the port
// sees its takes (what the kernel's buffers hide) and the longest time
// between two steps. The slowest pace whose takes show within the request
// time-out is that step over the time-out.
void hiddenTakes(benchmark::State &state)
{
    for (auto _ : state) {
        const int fd = connectClient();
        const std::string request = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (fd < 0 || ::write(fd, request.data(), request.size()) != ssize_t(request.size())) {
            state.SkipWithError("cannot connect");
            return;
        }
        // What the port's side still holds for it: its socket's and the
        // kernel's unsent bytes.
        const auto unsent = [] {
            return onServer([] {
                qint64 most = 0;
                for (QTcpSocket *socket : g_server.load()->findChildren<QTcpSocket *>()) {
                    int queued = 0;
                    (void)::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &queued);
                    most = qMax(most, socket->bytesToWrite() + queued);
                }
                return most;
            });
        };
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            std::vector<char> buffer(2048);
            for (int i = 0; i < 100 && !stop; ++i) {
                if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0)
                    break;
                QThread::msleep(100);
            }
        });
        qint64 last = -1;
        qint64 largestStep = 0;
        qint64 longestGapMs = 0;
        QElapsedTimer sinceStep;
        sinceStep.start();
        for (int look = 0; look < 600; ++look) {
            const qint64 now = unsent();
            if (last >= 0 && now < last) {
                largestStep = qMax(largestStep, last - now);
                if (look > 10) // not the kernel's first gulp
                    longestGapMs = qMax(longestGapMs, sinceStep.elapsed());
                sinceStep.restart();
            }
            last = now;
            QThread::msleep(20);
        }
        stop = true;
        reader.join();
        ::close(fd);
        state.counters["largestStepKiB"] = double(largestStep / 1024);
        state.counters["longestGapMs"] = double(longestGapMs);
    }
}

// Kinds of clients of a crowd at the cap.
enum CapClient { AskAtOnce, SlowHead, NonReader, IdleHolder, Churner, EmptyLines, SlowReader };

// A slow reader takes this much of its answer at a time, this often: faster
// than the least an honest reader is promised to keep its answers whole at.
constexpr qint64 kSlowGulp = 64 * 1024;
constexpr qint64 kSlowGulpMs = 2000;

struct CapCrowdClient
{
    CapClient kind;
    int fd = -1;
    std::string stream;
    // SlowHead: when the rest of its head goes (0: sent). EmptyLines: when
    // it sends its next empty line. SlowReader: when it takes its next gulp.
    qint64 restAtMs = 0;
    // SlowReader: what it took of its answer so far, and what of that was
    // its head (-1: not whole yet); the size of its answer.
    qint64 took = 0;
    qint64 headLength = -1;
    qint64 answerSize = kLargeAnswer;
};

// Slow readers' first gulps, spread over the pause as independent clients'.
int g_slowReaderPhase = 0;

bool openCapClient(CapCrowdClient &client, qint64 nowMs)
{
    client.fd = connectClient(client.kind == NonReader ? 4096 : 0);
    client.stream.clear();
    if (client.fd < 0)
        return false;
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    const std::string whole = requestText(false);
    switch (client.kind) {
    case AskAtOnce:
        (void)::send(client.fd, whole.data(), whole.size(), MSG_NOSIGNAL);
        break;
    case SlowHead:
        (void)::send(client.fd, whole.data(), whole.size() - 2, MSG_NOSIGNAL);
        client.restAtMs = nowMs + 400;
        break;
    case NonReader: {
        const std::string held = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(client.fd, held.data(), held.size(), MSG_NOSIGNAL);
        break;
    }
    case IdleHolder:
        break;
    case Churner:
        ::close(client.fd);
        client.fd = -1;
        break;
    case EmptyLines:
        (void)::send(client.fd, "\r\n", 2, MSG_NOSIGNAL);
        client.restAtMs = nowMs + 300;
        break;
    case SlowReader: {
        client.took = 0;
        client.headLength = -1;
        client.answerSize = kLargeAnswer;
        std::string large = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (client.restAtMs == 0) {
            // The crowd as it is once it has read for a while: its gulps
            // spread over the pause, and its answers anywhere between their
            // beginning and end.
            const int phase = ++g_slowReaderPhase;
            client.restAtMs = nowMs + (phase * 389) % kSlowGulpMs;
            client.answerSize = (qint64(phase) * 7919 * 1024) % kLargeAnswer;
            large = "GET /part?size=" + std::to_string(client.answerSize) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        (void)::send(client.fd, large.data(), large.size(), MSG_NOSIGNAL);
        break;
    }
    }
    return true;
}

// A slow reader's gulp when due: false once the server closed it.
bool slowReaderGulp(CapCrowdClient &client, qint64 nowMs, std::atomic<qint64> &answers)
{
    if (nowMs < client.restAtMs)
        return true;
    client.restAtMs = nowMs + kSlowGulpMs;
    char chunk[16384];
    qint64 gulp = 0;
    while (gulp < kSlowGulp) {
        const ssize_t n = ::recv(client.fd, chunk, size_t(qMin<qint64>(sizeof chunk, kSlowGulp - gulp)), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (n < 0)
            break;
        gulp += n;
        client.took += n;
        if (client.headLength < 0) {
            client.stream.append(chunk, size_t(n));
            const size_t headEnd = client.stream.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                client.headLength = qint64(headEnd) + 4;
                client.stream.resize(headEnd);
            }
        }
    }
    // The answer ends after its head and body; then it asks again.
    if (client.headLength >= 0 && client.took >= client.headLength + client.answerSize) {
        ++answers;
        const bool closing = client.stream.find("Connection: close") != std::string::npos;
        client.stream.clear();
        client.took = 0;
        client.headLength = -1;
        client.answerSize = kLargeAnswer;
        if (closing)
            return false;
        const std::string large = "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(client.fd, large.data(), large.size(), MSG_NOSIGNAL);
    }
    return true;
}

// A crowd of clients of the given kinds, more than the cap (512) in all,
// that never pause: keep-alives that ask again as soon as their answer is
// whole, heads sent in two pieces 0.4 s apart, non-readers, connections
// that send nothing, clients that connect and close at once; each connects
// anew when closed. Beside it a fresh client asks for a small answer every
// 100 ms on a connection of its own, for 6 s. Counts: the slowest and the
// median fresh answer (ms), how many took over 1 s, how many the crowd got.
void freshClientAtTheCap(benchmark::State &state)
{
    const std::vector<std::pair<CapClient, int>> mixes[] = {
        {{AskAtOnce, 600}},
        {{SlowHead, 600}},
        {{NonReader, 600}},
        {{IdleHolder, 300}, {NonReader, 100}, {AskAtOnce, 60}, {SlowHead, 60}, {Churner, 20}},
        {{EmptyLines, 700}},
        {{SlowReader, 512}},
        {{SlowReader, 540}},
    };
    const auto &mix = mixes[state.range(0)];
    for (auto _ : state) {
        std::vector<CapCrowdClient> crowd;
        for (const auto &[kind, count] : mix) {
            for (int i = 0; i < count; ++i)
                crowd.push_back(CapCrowdClient{kind, -1, std::string(), 0});
        }
        std::atomic<bool> stop{false};
        std::atomic<qint64> answers{0};
        std::thread driver([&] {
            QElapsedTimer clock;
            clock.start();
            char chunk[16384];
            while (!stop) {
                const qint64 now = clock.elapsed();
                for (CapCrowdClient &client : crowd) {
                    if (stop)
                        break;
                    if (client.fd < 0) {
                        openCapClient(client, now);
                        continue;
                    }
                    if (client.kind == SlowHead && client.restAtMs > 0 && now >= client.restAtMs) {
                        (void)::send(client.fd, "\r\n", 2, MSG_NOSIGNAL);
                        client.restAtMs = 0;
                    }
                    if (client.kind == SlowReader) {
                        if (!slowReaderGulp(client, now, answers)) {
                            ::close(client.fd);
                            client.fd = -1;
                        }
                        continue;
                    }
                    if (client.kind == EmptyLines && now >= client.restAtMs) {
                        if (::send(client.fd, "\r\n", 2, MSG_NOSIGNAL) != 2) {
                            ::close(client.fd);
                            client.fd = -1;
                            continue;
                        }
                        client.restAtMs = now + 300;
                    }
                    if (client.kind == NonReader || client.kind == IdleHolder || client.kind == EmptyLines) {
                        pollfd closed{client.fd, POLLRDHUP, 0};
                        if (::poll(&closed, 1, 0) > 0) {
                            ::close(client.fd);
                            client.fd = -1;
                        }
                        continue;
                    }
                    const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(client.fd);
                        client.fd = -1;
                        continue;
                    }
                    if (n < 0)
                        continue;
                    client.stream.append(chunk, size_t(n));
                    if (client.stream.find("\r\n\r\nok") == std::string::npos)
                        continue;
                    ++answers;
                    const bool closing = client.stream.find("Connection: close") != std::string::npos;
                    client.stream.clear();
                    if (closing) {
                        ::close(client.fd);
                        client.fd = -1;
                        continue;
                    }
                    const std::string whole = requestText(false);
                    (void)::send(client.fd, whole.data(), client.kind == SlowHead ? whole.size() - 2 : whole.size(),
                                 MSG_NOSIGNAL);
                    if (client.kind == SlowHead)
                        client.restAtMs = now + 400;
                }
                QThread::msleep(1);
            }
            for (CapCrowdClient &client : crowd) {
                if (client.fd >= 0)
                    ::close(client.fd);
            }
        });
        // The crowd fills the cap first.
        for (int i = 0; i < 1000 && onServer([] { return g_server.load()->connectionCount(); }) < 512; ++i)
            QThread::msleep(10);
        std::vector<qint64> times;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 6000) {
            QElapsedTimer asked;
            asked.start();
            const int fd = connectClient();
            std::string answer;
            const std::string small = requestText(false);
            bool answered = false;
            if (fd >= 0 && ::write(fd, small.data(), small.size()) == ssize_t(small.size())) {
                pollfd ready{fd, POLLIN, 0};
                // Bounded: a fresh client not answered within 30 s counts as such.
                while (!answered && asked.elapsed() < 30000 && ::poll(&ready, 1, 100) >= 0) {
                    char chunk[4096];
                    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n == 0)
                        break;
                    if (n > 0)
                        answer.append(chunk, size_t(n));
                    answered = answer.find("\r\n\r\nok") != std::string::npos;
                }
            }
            times.push_back(answered ? asked.elapsed() : 30000);
            if (fd >= 0)
                ::close(fd);
            QThread::msleep(100);
        }
        stop = true;
        driver.join();
        std::sort(times.begin(), times.end());
        state.counters["freshAsked"] = double(times.size());
        state.counters["slowestFreshMs"] = times.empty() ? 0 : double(times.back());
        state.counters["medianFreshMs"] = times.empty() ? 0 : double(times[times.size() / 2]);
        state.counters["freshOver1s"] = double(std::count_if(times.begin(), times.end(), [](qint64 ms) { return ms > 1000; }));
        state.counters["crowdAnswers"] = double(answers.load());
        // Let the port see the crowd gone before the next row.
        for (int i = 0; i < 1000 && onServer([] { return g_server.load()->connectionCount(); }) > 0; ++i)
            QThread::msleep(10);
    }
}

} // namespace

// Args: requests in flight (1 = one request per round trip, more =
// pipelined); through the work queue (1) or answered at once (0).
BENCHMARK(requests)->Args({1, 0})->Args({8, 0})->Args({1, 1})->Args({8, 1})->UseRealTime();
// Args: connections; through the work queue.
BENCHMARK(concurrent)->Args({16, 0})->Args({16, 1})->UseRealTime();

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ServerThread server;
    server.start();
    while (g_port == 0)
        QThread::msleep(1);
    if (g_port < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.quit();
    server.wait();
    return 0;
}
// Args: connections holding answers unread beside the reader.
BENCHMARK(largeAnswers)->Arg(0)->Arg(500)->UseRealTime();
// Args: connections holding answers unread beside the reader.
BENCHMARK(smallAnswersOverTheBound)->Arg(50)->Arg(500)->UseRealTime();
// Args: the kind of client (Crowd), how many.
BENCHMARK(crowd)
    ->ArgsProduct({{NonReaders, Pipeliners, OneGulp, IdleHolders}, {150, 500}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(hiddenTakes)->Iterations(1)->UseRealTime();
// Args: the crowd (keep-alives asking at once, heads in two pieces,
// non-readers, the mix with churn, clients that send only empty lines every
// 0.3 s, 512 and 540 readers of 1 MB answers at 64 KiB every 2 s).
BENCHMARK(freshClientAtTheCap)->DenseRange(0, 6)->Iterations(1)->UseRealTime();
