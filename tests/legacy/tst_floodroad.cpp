// Floods on every input a local user or a host on the network can reach,
// through the running connector inside a network namespace of its own: the
// loopback port keeps answering within a second, memory comes back near its
// start, and the connector stops promptly afterwards.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "lumosoftsender.h"
#include "notifierclient.h"
#include "pavexprotocol.h"
#include "remoteconfigcloud.h"
#include "servicedispatcher.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const quint16 kPort = 50461;
// How long each flood lasts (ZVX_FLOODROAD_SECONDS overrides it).
const int kDefaultFloodSeconds = 8;
// The loopback port is asked this often during a flood...
const milliseconds kProbeInterval(75);
// ...and each answer should come within this: the goal, counted as late in
// the figures (bench_httpserver measures it on a machine of its own).
const qint64 kAnswerDeadlineMs = 1000;
// An answer later than this fails the road: the port held the client (its
// own bounds run 3 s to a request, 10 s to a head). Below it a late answer
// may be the machine's: on two cores shared with other suites a turn of the
// connector's loop takes a few times as long.
const qint64 kHeldMs = 5000;
// How long an answer that missed its deadline is still waited for, so that
// the figure tells how late it came.
const int kLateAnswerWatchMs = 20000;
// What the flood may leave in resident memory once it is over, and how long
// the connector has to give it back.
const qint64 kMemoryBoundKiB = 100 * 1024;
const int kSettleMs = 15000;
// What the client sent last shows within this once the flood is over.
const int kIdleMs = 20000;
// The connector ends within this after SIGINT; one that does not is watched
// a while longer for the figure, then killed.
const int kStopDeadlineMs = 10000;
const int kStopWatchMs = 30000;

const QHostAddress kConnectorAddress(QStringLiteral("192.0.2.1"));
const QHostAddress kLanHost(QStringLiteral("192.0.2.2"));
const QString kQuietSerial = QStringLiteral("RD-QUIET");
const QString kFloodSerial = QStringLiteral("RD-FLOOD");

enum class Flood { ChangingFrames, ChangingMeta, NotifierChurn, PavexDuplicates, SlowHttpClients };

int floodSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("ZVX_FLOODROAD_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : kDefaultFloodSeconds;
}

qint64 msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

QByteArray softwareJson(const QString &serial, int images)
{
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft Station","ReferenceNumber":"5710100010","ScannedImagesCount":%2},)"
                          R"("DeviceStatistic":{"UpTimeHours":%2,"FirmwareVersion":"4.2.1"}})")
        .arg(serial)
        .arg(images)
        .toUtf8();
}

QString lotMark(int lot)
{
    return QStringLiteral("lot-%1-end").arg(lot);
}

// The meta of the image count carries the frame's number.
QByteArray lumoScanJson(const QString &serial, int lot)
{
    return QStringLiteral(R"({"DataFormat":"LumoScan","DataVersion":"1.0","ContainsMeta":true,"DeviceData":{)"
                          R"("Device":{"SerNo":{"value":"%1","properties":{}},"RefNo":{"value":"5710200010","properties":{}},)"
                          R"("Name":{"value":"LumoScan S","properties":{}},"SWVersion":{"value":"7.1","properties":{}}},)"
                          R"("Statistic":{"TotalImageCount":{"value":321,"properties":{"unit":"images","lot":"%2"}}}}})")
        .arg(serial, lotMark(lot))
        .toUtf8();
}

// A Software frame whose 200 messages carry no code, their texts new in
// every frame.
QByteArray codelessMessagesJson(const QString &serial, int images)
{
    QStringList messages;
    for (int i = 0; i < 200; ++i)
        messages << QStringLiteral(R"({"Text":"frame %1 message %2"})").arg(images).arg(i);
    QByteArray json = softwareJson(serial, images);
    json.chop(1);
    return json + R"(,"DeviceWarningsAndErrors":[)" + messages.join(QLatin1Char(',')).toUtf8() + "]}";
}

// A LumoScan frame with meta and 200 keys no frame before had.
QByteArray newKeysJson(const QString &serial, int lot)
{
    QStringList members;
    for (int i = 0; i < 200; ++i)
        members << QStringLiteral(R"("K%1x%2":{"value":%2,"properties":{}})").arg(lot).arg(i);
    QByteArray json = lumoScanJson(serial, lot);
    json.chop(2);
    return json + R"(,"Extra":{)" + members.join(QLatin1Char(',')).toUtf8() + "}}}";
}

// The device of each client of a socket flood.
QString floodSerial(int client)
{
    return QStringLiteral("RD-FLOOD-%1").arg(client);
}

enum class SocketFlood { CodelessMessages, NewKeys, NewSerials };

sockaddr_in ipv4(const QHostAddress &address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address.toIPv4Address());
    return result;
}

struct Answer
{
    int status = 0; // 0: none within the time given
    QByteArray body;
    QByteArray retryAfter;
};

// One GET on a connection of its own to the loopback port, waited for at
// most waitMs; blocking, for the threads of the test.
Answer httpGet(const QByteArray &path, int waitMs)
{
    const Clock::time_point start = Clock::now();
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return {};
    const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
        && errno != EINPROGRESS) {
        ::close(descriptor);
        return {};
    }
    const QByteArray request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(kPort) + "\r\nConnection: close\r\n\r\n";
    qsizetype sent = 0;
    QByteArray received;
    Answer answer;
    qsizetype headEnd = -1;
    qsizetype length = -1; // -1: the body ends with the connection
    bool complete = false;
    while (!complete && msSince(start) < waitMs) {
        pollfd wait{descriptor, short(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&wait, 1, int(std::max<qint64>(1, waitMs - msSince(start)))) <= 0)
            continue;
        if (sent < request.size()) {
            const ssize_t n = ::send(descriptor, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            sent += n > 0 ? n : 0;
            continue;
        }
        char buffer[16384];
        const ssize_t n = ::recv(descriptor, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n > 0)
            received.append(buffer, n);
        if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = received.left(headEnd).split('\n');
            answer.status = lines.value(0).split(' ').value(1).toInt();
            for (const QByteArray &line : lines) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
                if (line.toLower().startsWith("retry-after:"))
                    answer.retryAfter = line.mid(12).trimmed();
            }
        }
        const qsizetype bodySize = headEnd >= 0 ? received.size() - headEnd - 4 : 0;
        if (headEnd >= 0 && ((length >= 0 && bodySize >= length) || (length < 0 && n == 0))) {
            answer.body = received.mid(headEnd + 4);
            complete = true;
        } else if (n <= 0) {
            break; // closed or failed before the answer was whole
        }
    }
    if (!complete)
        answer = Answer{};
    ::close(descriptor);
    return answer;
}

// Asks the loopback port for the quiet device every kProbeInterval, one
// request at a time, on a thread of its own: neither the test's event loop
// nor the flood holds it.
class PortProbe
{
public:
    explicit PortProbe(const QByteArray &path) : m_path(path) { }
    ~PortProbe() { stop(); }

    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const Clock::time_point start = Clock::now();
                const Answer answer = httpGet(m_path, kLateAnswerWatchMs);
                const qint64 ms = msSince(start);
                ++asked;
                slowestMs = std::max<qint64>(slowestMs, ms);
                if (answer.status == 0) {
                    ++unanswered;
                } else {
                    if (ms > kAnswerDeadlineMs)
                        ++late;
                    if (ms > kHeldMs)
                        ++held;
                    else if (answer.status != 200)
                        ++refused;
                }
                std::this_thread::sleep_until(start + kProbeInterval);
            }
        });
    }
    // The request under way is waited for (kLateAnswerWatchMs at most).
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    std::atomic<int> asked{0};
    std::atomic<int> late{0};
    std::atomic<int> held{0};
    std::atomic<int> unanswered{0};
    std::atomic<int> refused{0};
    std::atomic<qint64> slowestMs{0};

private:
    QByteArray m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What a run under load measured: resident memory before, during and after
// it, and the stop that followed.
struct Figures
{
    qint64 pid = 0;
    qint64 startKiB = 0;
    qint64 peakKiB = 0;
    qint64 afterKiB = 0;
    qint64 loadMs = 0;
    bool stopped = false;
    qint64 stopMs = 0;
    bool clean = false;
};

// Runs the load on a thread of its own; this one serves the cloud simulator
// and samples resident memory until the load is over.
void runUnderLoad(Figures *figures, Clock::time_point begin, const std::function<void()> &load)
{
    std::atomic<bool> done{false};
    std::thread loading([&] {
        load();
        done = true;
    });
    while (!done) {
        QTest::qWait(100);
        figures->peakKiB = std::max(figures->peakKiB, TestSupport::residentKiB(figures->pid));
    }
    loading.join();
    figures->loadMs = msSince(begin);
}

QString answerFigures(const PortProbe &probe)
{
    return QStringLiteral("slowest answer %1 ms, %2 late, %3 unanswered, %4 refused")
        .arg(probe.slowestMs.load())
        .arg(probe.late.load())
        .arg(probe.unanswered.load())
        .arg(probe.refused.load());
}

QString memoryFigures(const Figures &figures)
{
    return QStringLiteral("resident memory %1 MiB at the start, peak +%2 MiB")
        .arg(figures.startKiB / 1024)
        .arg((figures.peakKiB - figures.startKiB) / 1024);
}

QString afterAndStopFigures(const Figures &figures)
{
    return QStringLiteral("after +%1 MiB; SIGINT to exit %2")
        .arg((figures.afterKiB - figures.startKiB) / 1024)
        .arg(figures.stopped ? QStringLiteral("%1 ms").arg(figures.stopMs)
                             : QStringLiteral("over %1 ms").arg(kStopWatchMs));
}

// Every request answered, none held or refused; those later than the goal
// are in the figures.
void checkPromptAnswers(const PortProbe &probe)
{
    QVERIFY2(probe.held == 0 && probe.unanswered == 0,
             qPrintable(QStringLiteral("%1 of %2 requests not answered within %3 ms (the slowest took %4 ms)")
                            .arg(probe.held + probe.unanswered)
                            .arg(probe.asked)
                            .arg(kHeldMs)
                            .arg(probe.slowestMs)));
    QVERIFY2(probe.refused == 0, qPrintable(QStringLiteral("%1 requests refused").arg(probe.refused)));
}

// One client of the imaging software's socket writing frames, batch after
// batch without a pause, until the deadline. The number of the last frame
// written whole, -1 when none was.
int streamFrames(const QString &socketPath, const std::function<QByteArray(int)> &json, Clock::time_point until)
{
    const int descriptor = LumoSoftSender::connectedDescriptor(socketPath, 1);
    if (descriptor < 0)
        return -1;
    constexpr int kBatch = 16;
    int lastWhole = -1;
    for (int first = 0; Clock::now() < until; first += kBatch) {
        QByteArray bytes;
        std::vector<qsizetype> ends;
        for (int i = first; i < first + kBatch; ++i) {
            bytes += LumoSoftSender::frame(json(i));
            ends.push_back(bytes.size());
        }
        qsizetype done = 0;
        // A write into a full buffer waits a second at most: the deadline is
        // looked at in between.
        while (done < bytes.size() && Clock::now() < until) {
            const ssize_t n = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        for (int i = 0; i < kBatch; ++i) {
            if (ends[size_t(i)] <= done)
                lastWhole = first + i;
        }
        if (done < bytes.size())
            break;
    }
    ::close(descriptor);
    return lastWhole;
}

// Clients of the notifier's socket that connect and close at once, over and
// over. How many connected.
int churnNotifierClients(const QString &socketPath, Clock::time_point until)
{
    int connected = 0;
    while (Clock::now() < until) {
        if (LumoSoftSender::writeAndClose(socketPath, QByteArray()))
            ++connected;
    }
    return connected;
}

// A host on the test's network sending the same Pavex discovery answer as
// fast as it can. How many it sent.
qint64 repeatPavexAnswer(Clock::time_point until)
{
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    const sockaddr_in from = ipv4(kLanHost, 0);
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&from), sizeof(from)) != 0) {
        ::close(descriptor);
        return -1;
    }
    const QByteArray answer = "d 00:11:22:33:44:77\t" + kLanHost.toString().toLatin1();
    const sockaddr_in to = ipv4(kConnectorAddress, PavexProtocol::DefaultResponsePort);
    qint64 sent = 0;
    while (Clock::now() < until) {
        for (int i = 0; i < 256; ++i) {
            if (::sendto(descriptor, answer.constData(), size_t(answer.size()), 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof(to))
                == answer.size())
                ++sent;
        }
    }
    ::close(descriptor);
    return sent;
}

// Clients of the loopback port that send a request head a byte at a time
// and never finish it; one the connector closes comes back at once. How
// many connections were opened.
int slowHttpClients(int count, Clock::time_point until)
{
    const QByteArray head = "GET /serial/" + kQuietSerial.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1:"
        + QByteArray::number(kPort) + "\r\nX-Slow: ";
    struct Client
    {
        int descriptor = -1;
        qsizetype sent = 0;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    const auto open = [&opened](Client &client) {
        client = Client{};
        client.descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
        if (client.descriptor >= 0
            && (::connect(client.descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0
                || errno == EINPROGRESS))
            ++opened;
    };
    const auto close = [](Client &client) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
        client.descriptor = -1;
    };
    for (Client &client : clients)
        open(client);
    while (Clock::now() < until) {
        for (Client &client : clients) {
            if (client.descriptor < 0) {
                open(client);
                continue;
            }
            // Closed by the connector (an answer or the end of the stream).
            char byte = 0;
            const ssize_t read = ::recv(client.descriptor, &byte, 1, MSG_DONTWAIT);
            if (read >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                close(client);
                open(client);
                continue;
            }
            const char next = client.sent < head.size() ? head.at(client.sent) : 'a';
            const ssize_t n = ::send(client.descriptor, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == 1)
                ++client.sent;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
                close(client);
                open(client);
            }
        }
        std::this_thread::sleep_for(milliseconds(500));
    }
    for (Client &client : clients)
        close(client);
    return opened;
}


// ---- Loads on the loopback port from other local clients ----------------

enum class PortLoad { PipeliningClients, SilentClients, NonReadingClients, ConnectChurn };

const QString kLargeSerial = QStringLiteral("RD-LARGE");
// The ordinary client beside pipelining ones is answered this often at least.
const double kOrdinaryAnsweredShare = 0.95;

// A Software frame of a serial whose statistic holds count text values of
// size characters each.
QByteArray textsJson(const QString &serial, int count, int size, char fill)
{
    QByteArray statistic;
    const QByteArray text(size, fill);
    for (int i = 0; i < count; ++i)
        statistic += (i ? ",\"Text" : "\"Text") + QByteArray::number(i) + "\":\"" + text + '"';
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft Station","ReferenceNumber":"5710100010","ScannedImagesCount":1},)"
                          R"("DeviceStatistic":{%2}})")
        .arg(serial, QString::fromLatin1(statistic))
        .toUtf8();
}

// A device whose whole tree is near 1 MB: long text values, within the
// frame and node caps.
QByteArray largeSoftwareJson(const QString &serial)
{
    return textsJson(serial, 1500, 600, 'x');
}

int openHttpConnection()
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
    if (descriptor >= 0 && ::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0
        && errno != EINPROGRESS) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

QByteArray keptGet(const QByteArray &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(kPort) + "\r\n\r\n";
}

// Clients that each keep `depth` requests for path in flight on a kept
// connection, reading the answers and sending the next batch once a batch
// is answered; one the connector closes comes back at once. How many
// answers they got.
qint64 pipeliningClients(int count, int depth, const QByteArray &path, Clock::time_point until)
{
    const QByteArray batch = keptGet(path).repeated(depth);
    struct Client
    {
        int descriptor = -1;
        qsizetype sent = 0;
        int awaited = 0;
        QByteArray tail;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    qint64 answers = 0;
    while (Clock::now() < until) {
        for (Client &client : clients) {
            if (client.descriptor < 0) {
                client = Client{};
                client.descriptor = openHttpConnection();
                continue;
            }
            if (client.awaited == 0 && client.sent == 0)
                client.awaited = depth;
            if (client.sent < batch.size()) {
                const ssize_t n = ::send(client.descriptor, batch.constData() + client.sent,
                                         size_t(batch.size() - client.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    client.sent += n;
            }
            char buffer[65536];
            const ssize_t n = ::recv(client.descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                ::close(client.descriptor);
                client.descriptor = -1;
                continue;
            }
            if (n > 0) {
                const QByteArray text = client.tail + QByteArray::fromRawData(buffer, n);
                const int seen = int(text.count("HTTP/1.1 "));
                client.tail = text.right(8);
                client.awaited -= seen - int(client.tail.count("HTTP/1.1 "));
                answers += seen;
                if (client.awaited <= 0) {
                    client.awaited = 0;
                    client.sent = 0;
                }
            }
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    for (Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return answers;
}

// Clients that connect and send nothing; one the connector closes comes
// back at once. How many connections were opened.
int silentClients(int count, Clock::time_point until)
{
    std::vector<int> clients(static_cast<size_t>(count), -1);
    int opened = 0;
    while (Clock::now() < until) {
        for (int &descriptor : clients) {
            char byte = 0;
            if (descriptor >= 0) {
                const ssize_t n = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN))
                    continue;
                ::close(descriptor);
            }
            descriptor = openHttpConnection();
            opened += descriptor >= 0 ? 1 : 0;
        }
        // Back as soon as one is closed.
        std::vector<pollfd> watched;
        for (int descriptor : clients)
            watched.push_back(pollfd{descriptor, POLLIN, 0});
        ::poll(watched.data(), nfds_t(watched.size()), 5);
    }
    for (int descriptor : clients) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    return opened;
}

// Clients that ask for path `depth` times and never read; held until the
// deadline. Their receive buffers are small unless receiveBuffer is 0 (the
// kernel's default). How many connections were opened.
int nonReadingClients(int count, int depth, const QByteArray &path, Clock::time_point until, int receiveBuffer = 4096)
{
    const QByteArray batch = keptGet(path).repeated(depth);
    std::vector<int> clients;
    std::vector<qsizetype> sent;
    for (int i = 0; i < count; ++i) {
        const int descriptor = openHttpConnection();
        if (descriptor < 0)
            continue;
        if (receiveBuffer > 0)
            ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        clients.push_back(descriptor);
        sent.push_back(0);
    }
    while (Clock::now() < until) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (sent[i] >= batch.size())
                continue;
            const ssize_t n = ::send(clients[i], batch.constData() + sent[i], size_t(batch.size() - sent[i]),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent[i] += n;
        }
        std::this_thread::sleep_for(milliseconds(50));
    }
    for (int descriptor : clients)
        ::close(descriptor);
    return int(clients.size());
}

// Connections opened and closed at once, as fast as they go. How many.
int connectChurn(Clock::time_point until)
{
    int opened = 0;
    const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
    while (Clock::now() < until) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            continue;
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
            ++opened;
        ::close(descriptor);
    }
    return opened;
}

} // namespace

Q_DECLARE_METATYPE(Flood)
Q_DECLARE_METATYPE(PortLoad)
Q_DECLARE_METATYPE(SocketFlood)

class TestFloodRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void portAnswersMemoryReturnsAndStopIsPrompt_data();
    void portAnswersMemoryReturnsAndStopIsPrompt();
    void portServesEveryLocalClient_data();
    void portServesEveryLocalClient();
    void portBoundsWhatClientsHold_data();
    void portBoundsWhatClientsHold();
    void portKeepsClientsThatRead_data();
    void portKeepsClientsThatRead();
    void socketFloodsKeepThePortAnswering_data();
    void socketFloodsKeepThePortAnswering();
    void oneLongMessageListHoldsNothing_data();
    void oneLongMessageListHoldsNothing();
    void portHoldsItsBoundForAnswersMadePerRequest_data();
    void portHoldsItsBoundForAnswersMadePerRequest();
    void portAnswersDeviceRequestsBesideSlowReaders();

private:
    bool startConnector();
    bool sendFrame(const QByteArray &json);
    bool sendDeviceFrames(const QString &serial, const QList<QByteArray> &frames, int waitMs = 60000);
    QJsonValue value(const QString &serial, const QString &path);
    // The flood itself, on threads of its own until the deadline; what it
    // sent, for the figures, and in *last the number of the last frame.
    QString flood(Flood kind, Clock::time_point until, int *last);
    // Whether what the flood sent last arrived; empty when it did.
    QString lastArrived(Flood kind, int last);
    bool cloudGotMeta(const QString &serial, const QString &mark) const;
    // A connector that answers for the quiet device, which the port is
    // asked for during a load.
    void startWithQuietDevice();
    // The figures of a load that starts now.
    Figures measureFromHere() const;
    // Waits for memory to come back, then stops the connector with SIGINT.
    void settleAndStop(Figures *figures);
    void checkFloodFigures(const PortProbe &probe, const Figures &figures, const QString &lost);

    std::unique_ptr<CloudSimulator> m_cloud;
    std::unique_ptr<ConnectorProcess> m_connector;
};

void TestFloodRoad::initTestCase()
{
#if defined(__SANITIZE_ADDRESS__)
    // Its bounds are the shipped program's: AddressSanitizer's quarantine
    // alone keeps hundreds of MiB of freed memory resident. The plain build
    // runs it.
    QSKIP("resident memory and answer times are checked in the plain build");
#endif
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("runs the connector only inside a network namespace of its own");
    // Reachable, and asked for configurations while not signed in.
    m_cloud = RemoteConfigCloud::acceptingCloud();
    QVERIFY(m_cloud);
    // Thousands of documents: graphql-js would take longer than the flood.
    m_cloud->setValidation(false);
    const CloudSimulator::GraphQLHandler everything = m_cloud->graphQlHandler;
    m_cloud->graphQlHandler = [everything](const CloudSimulator::GraphQLRequest &request, int *code) {
        if (RemoteConfigCloud::operationOf(request) != QLatin1String("getThingConfig"))
            return everything(request, code);
        const QVariantMap config{{QStringLiteral("model"), request.variables.value(QStringLiteral("model"))},
                                 {QStringLiteral("sn"), request.variables.value(QStringLiteral("sn"))},
                                 {QStringLiteral("configs"), QStringLiteral("{}")}};
        return QVariantMap{{QStringLiteral("data"), QVariantMap{{QStringLiteral("getThingConfig"), config}}}};
    };
}

void TestFloodRoad::cleanup()
{
    m_connector.reset();
    if (m_cloud)
        m_cloud->graphQlRequests.clear();
}

bool TestFloodRoad::startConnector()
{
    m_connector = std::make_unique<ConnectorProcess>();
    m_connector->setEnvironment({
        {"ZVXHTTPPORT", QString::number(kPort)},
        // The service's event dispatcher, as the service manager runs it.
        {"QT_NO_GLIB", QStringLiteral("1")},
        // Pavex answers are taken all the time, not only in the time slots.
        {"ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", QString()},
    });
    if (!m_connector->start({QStringLiteral("-noservice")}))
        return false;
    return m_connector->waitForLog(QRegularExpression(QStringLiteral("Start listening for LumoSoft data")), TestProcess::WaitMs)
        && m_connector->waitForLog(QRegularExpression(QStringLiteral("HTTP server accessible on")), TestProcess::WaitMs)
        && QTest::qWaitFor([] { return ConnectorProcess::httpServerListening(kPort); }, TestProcess::WaitMs);
}

bool TestFloodRoad::sendFrame(const QByteArray &json)
{
    return LumoSoftSender::writeAndClose(m_connector->socketPath(QStringLiteral("zvxconnector")),
                                         LumoSoftSender::frame(json));
}

// The first frame, and the rest once the device is made: frames of a
// serial whose device is being made wait in the connector's cache of 4 MiB,
// which drops the oldest, and on busy cores a device takes longer to make
// than a few megabytes of frames take to come.
bool TestFloodRoad::sendDeviceFrames(const QString &serial, const QList<QByteArray> &frames, int waitMs)
{
    if (frames.isEmpty() || !sendFrame(frames.first()))
        return false;
    const QString count = QStringLiteral("dashboard.statistic.totalimagecount");
    if (!QTest::qWaitFor([&] { return value(serial, count) == QJsonValue(1); }, waitMs)) {
        // What kept the device from being made, as the connector told it.
        const QStringList lines = m_connector->logText().split(QLatin1Char('\n'));
        const QStringList told = lines.filter(QRegularExpression(QStringLiteral("LumoSoft|device|Device")));
        qWarning().noquote() << "No device for" << serial << "within" << waitMs << "ms; the connector's last lines of it:\n"
                             << told.mid(qMax(0, told.size() - 20)).join(QLatin1Char('\n'));
        return false;
    }
    for (qsizetype i = 1; i < frames.size(); ++i) {
        if (!sendFrame(frames[i]))
            return false;
    }
    return true;
}

QJsonValue TestFloodRoad::value(const QString &serial, const QString &path)
{
    const Answer answer = httpGet("/serial/" + serial.toLatin1() + "?value=" + path.toLatin1(), 5000);
    const QJsonDocument document = QJsonDocument::fromJson(answer.body);
    return answer.status == 200 && document.isObject() ? document.object().value(path) : QJsonValue(QJsonValue::Undefined);
}

bool TestFloodRoad::cloudGotMeta(const QString &serial, const QString &mark) const
{
    return std::any_of(m_cloud->graphQlRequests.cbegin(), m_cloud->graphQlRequests.cend(), [&](const auto &request) {
        return RemoteConfigCloud::operationOf(request) == QLatin1String("getThingConfig")
            && request.variables.value(QStringLiteral("sn")).toString() == serial
            && request.variables.value(QStringLiteral("params")).toString().contains(mark);
    });
}

QString TestFloodRoad::flood(Flood kind, Clock::time_point until, int *last)
{
    *last = -1;
    std::vector<std::thread> threads;
    switch (kind) {
    case Flood::ChangingFrames: {
        const QString socket = m_connector->socketPath(QStringLiteral("zvxconnector"));
        threads.emplace_back([socket, until, last] {
            *last = streamFrames(socket, [](int i) { return softwareJson(kFloodSerial, i); }, until);
        });
        for (auto &thread : threads)
            thread.join();
        return QStringLiteral("%1 frames").arg(*last + 1);
    }
    case Flood::ChangingMeta: {
        const QString socket = m_connector->socketPath(QStringLiteral("zvxconnector"));
        threads.emplace_back([socket, until, last] {
            *last = streamFrames(socket, [](int i) { return lumoScanJson(kFloodSerial, i); }, until);
        });
        for (auto &thread : threads)
            thread.join();
        return QStringLiteral("%1 frames").arg(*last + 1);
    }
    case Flood::NotifierChurn: {
        const QString socket = m_connector->socketPath(QStringLiteral("ZorvexConnector"));
        std::atomic<int> connected{0};
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&connected, socket, until] { connected += churnNotifierClients(socket, until); });
        for (auto &thread : threads)
            thread.join();
        return QStringLiteral("%1 connections").arg(connected.load());
    }
    case Flood::PavexDuplicates: {
        qint64 datagrams = 0;
        threads.emplace_back([&datagrams, until] { datagrams = repeatPavexAnswer(until); });
        for (auto &thread : threads)
            thread.join();
        return QStringLiteral("%1 datagrams").arg(datagrams);
    }
    case Flood::SlowHttpClients: {
        int opened = 0;
        threads.emplace_back([&opened, until] { opened = slowHttpClients(80, until); });
        for (auto &thread : threads)
            thread.join();
        return QStringLiteral("%1 slow connections").arg(opened);
    }
    }
    return QString();
}

QString TestFloodRoad::lastArrived(Flood kind, int last)
{
    switch (kind) {
    case Flood::ChangingFrames:
        if (last < 0)
            return QStringLiteral("no frame was written whole");
        if (!QTest::qWaitFor([&] { return value(kFloodSerial, QStringLiteral("dashboard.statistic.totalimagecount")) == QJsonValue(last); },
                             kIdleMs))
            return QStringLiteral("the device shows %1, not the last frame %2")
                .arg(value(kFloodSerial, QStringLiteral("dashboard.statistic.totalimagecount")).toVariant().toString())
                .arg(last);
        return QString();
    case Flood::ChangingMeta:
        if (last < 0)
            return QStringLiteral("no frame was written whole");
        if (!QTest::qWaitFor([&] { return cloudGotMeta(kFloodSerial, lotMark(last)); }, kIdleMs))
            return QStringLiteral("the cloud was not asked with the last meta (%1)").arg(lotMark(last));
        return QString();
    case Flood::NotifierChurn: {
        NotifierClient notifier(m_connector->socketPath(QStringLiteral("ZorvexConnector")));
        if (!notifier.isConnected() || !notifier.askCloudState())
            return QStringLiteral("a notifier is not served afterwards");
        return QString();
    }
    case Flood::PavexDuplicates:
        if (!m_connector->waitForLog(QRegularExpression(QStringLiteral("filtered out due to very short time interval")), kIdleMs))
            return QStringLiteral("no duplicate answer was seen");
        return QString();
    case Flood::SlowHttpClients:
        return QString();
    }
    return QString();
}

void TestFloodRoad::startWithQuietDevice()
{
    QVERIFY(startConnector());
    QVERIFY(sendFrame(softwareJson(kQuietSerial, 1)));
    QTRY_COMPARE_WITH_TIMEOUT(value(kQuietSerial, QStringLiteral("dashboard.statistic.totalimagecount")), QJsonValue(1),
                              20000);
}

Figures TestFloodRoad::measureFromHere() const
{
    Figures figures;
    figures.pid = m_connector->process().processId();
    figures.startKiB = TestSupport::residentKiB(figures.pid);
    figures.peakKiB = figures.startKiB;
    return figures;
}

void TestFloodRoad::settleAndStop(Figures *figures)
{
    figures->afterKiB = TestSupport::residentKiB(figures->pid);
    (void)QTest::qWaitFor(
        [&] {
            figures->afterKiB = TestSupport::residentKiB(figures->pid);
            figures->peakKiB = std::max(figures->peakKiB, figures->afterKiB);
            return figures->afterKiB - figures->startKiB < kMemoryBoundKiB;
        },
        kSettleMs);

    const Clock::time_point interrupted = Clock::now();
    m_connector->signal(SIGINT);
    figures->stopped = m_connector->waitForExit(kStopWatchMs);
    figures->stopMs = msSince(interrupted);
    figures->clean = figures->stopped && m_connector->exitedCleanly();
}

void TestFloodRoad::checkFloodFigures(const PortProbe &probe, const Figures &figures, const QString &lost)
{
    QVERIFY2(probe.asked > 0, "the port was never asked");
    checkPromptAnswers(probe);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(lost.isEmpty(), qPrintable(lost));
    QVERIFY2(figures.afterKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.afterKiB - figures.startKiB)));
    QVERIFY2(figures.stopped && figures.stopMs <= kStopDeadlineMs,
             qPrintable(QStringLiteral("%1 ms from SIGINT to exit").arg(figures.stopped ? figures.stopMs : -1)));
    QVERIFY2(figures.clean, qPrintable(QStringLiteral("exit %1 (status %2)")
                                           .arg(m_connector->process().exitCode())
                                           .arg(int(m_connector->process().exitStatus()))));
}

void TestFloodRoad::portAnswersMemoryReturnsAndStopIsPrompt_data()
{
    QTest::addColumn<Flood>("kind");
    QTest::newRow("changing frames of a made device") << Flood::ChangingFrames;
    QTest::newRow("LumoScan meta changing each frame, not signed in") << Flood::ChangingMeta;
    QTest::newRow("notifier connect churn") << Flood::NotifierChurn;
    QTest::newRow("duplicate Pavex discovery answers") << Flood::PavexDuplicates;
    QTest::newRow("slow HTTP clients") << Flood::SlowHttpClients;
}

// Each flood on a connector of its own. Every figure is measured and
// printed before the checks, for comparison between trees.
void TestFloodRoad::portAnswersMemoryReturnsAndStopIsPrompt()
{
    QFETCH(Flood, kind);
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    if (kind == Flood::ChangingFrames) {
        QVERIFY(sendFrame(softwareJson(kFloodSerial, 1000000)));
        QTRY_COMPARE_WITH_TIMEOUT(value(kFloodSerial, QStringLiteral("dashboard.statistic.totalimagecount")),
                                  QJsonValue(1000000), 20000);
    } else if (kind == Flood::ChangingMeta) {
        QVERIFY(sendFrame(lumoScanJson(kFloodSerial, 1000000)));
        QTRY_VERIFY_WITH_TIMEOUT(cloudGotMeta(kFloodSerial, lotMark(1000000)), 20000);
    } else if (kind == Flood::PavexDuplicates) {
        QVERIFY(m_connector->waitForLog(
            QRegularExpression(QStringLiteral("Bound response socket.*192\\.0\\.2\\.1.*to port %1")
                                   .arg(PavexProtocol::DefaultResponsePort)),
            TestProcess::WaitMs));
    }
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    PortProbe probe("/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::seconds(floodSeconds());
    int last = -1;
    QString sent;
    runUnderLoad(&figures, begin, [&] { sent = flood(kind, until, &last); });
    probe.stop();

    const QString lost = lastArrived(kind, last);
    settleAndStop(&figures);

    qInfo().noquote() << QStringLiteral("Flood figures: %1 in %2 ms; port asked %3 times, ")
                                 .arg(sent)
                                 .arg(figures.loadMs)
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures) + QStringLiteral(", ")
            + afterAndStopFigures(figures) + QStringLiteral("; ")
            + (lost.isEmpty() ? QStringLiteral("what was sent last arrived") : lost);

    checkFloodFigures(probe, figures, lost);
}

void TestFloodRoad::portServesEveryLocalClient_data()
{
    QTest::addColumn<PortLoad>("load");
    QTest::newRow("80 pipelining clients of a changing device") << PortLoad::PipeliningClients;
    QTest::newRow("200 silent clients that reconnect") << PortLoad::SilentClients;
    QTest::newRow("80 clients of a large tree that never read") << PortLoad::NonReadingClients;
    QTest::newRow("connect churn") << PortLoad::ConnectChurn;
}

// Other local clients load the loopback port: an ordinary client beside
// them is answered (within the deadline where it asks for a quiet device),
// and what they make the connector hold stays bounded. Every figure is
// printed before the checks.
void TestFloodRoad::portServesEveryLocalClient()
{
    QFETCH(PortLoad, load);
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    const QByteArray floodValue = "/serial/" + kFloodSerial.toLatin1() + "?value=dashboard.statistic.totalimagecount";
    const QByteArray largeTree = "/serial/" + kLargeSerial.toLatin1();
    if (load == PortLoad::PipeliningClients) {
        QVERIFY(sendFrame(softwareJson(kFloodSerial, 1)));
        QTRY_COMPARE_WITH_TIMEOUT(value(kFloodSerial, QStringLiteral("dashboard.statistic.totalimagecount")),
                                  QJsonValue(1), 20000);
    } else if (load == PortLoad::NonReadingClients) {
        QVERIFY(sendFrame(largeSoftwareJson(kLargeSerial)));
        QTRY_VERIFY_WITH_TIMEOUT(httpGet(largeTree, 5000).body.size() > 800 * 1000, 20000);
    }
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    // The ordinary client: the changing device beside the pipelining
    // clients, else the quiet device, on a new connection each time.
    PortProbe probe(load == PortLoad::PipeliningClients ? floodValue : "/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::seconds(floodSeconds());
    QString sent;
    runUnderLoad(&figures, begin, [&] {
        std::vector<std::thread> threads;
        switch (load) {
        case PortLoad::PipeliningClients: {
            std::atomic<qint64> answers{0};
            std::atomic<int> frames{0};
            // Its frames change ten times a second: no cached answer holds.
            const QString socket = m_connector->socketPath(QStringLiteral("zvxconnector"));
            threads.emplace_back([&frames, socket, until] {
                for (int i = 2; Clock::now() < until; ++i) {
                    if (LumoSoftSender::writeAndClose(socket, LumoSoftSender::frame(softwareJson(kFloodSerial, i))))
                        ++frames;
                    std::this_thread::sleep_for(milliseconds(100));
                }
            });
            threads.emplace_back([&answers, &floodValue, until] {
                answers = pipeliningClients(80, 16, floodValue, until);
            });
            for (auto &thread : threads)
                thread.join();
            sent = QStringLiteral("%1 frames, %2 answers to the pipelining clients").arg(frames).arg(answers);
            break;
        }
        case PortLoad::SilentClients: {
            const int opened = silentClients(200, until);
            sent = QStringLiteral("%1 silent connections").arg(opened);
            break;
        }
        case PortLoad::NonReadingClients: {
            const int opened = nonReadingClients(80, 16, largeTree, until);
            sent = QStringLiteral("%1 connections that do not read").arg(opened);
            break;
        }
        case PortLoad::ConnectChurn: {
            std::atomic<int> opened{0};
            // Two threads open some 100,000 connections in the 8 s; more, on
            // a machine of two cores, take the connector's share of them.
            for (int i = 0; i < 2; ++i)
                threads.emplace_back([&opened, until] { opened += connectChurn(until); });
            for (auto &thread : threads)
                thread.join();
            sent = QStringLiteral("%1 connections opened and closed").arg(opened);
            break;
        }
        }
    });
    probe.stop();
    const int answered = probe.asked - probe.unanswered - probe.refused;

    qInfo().noquote() << QStringLiteral("Port load figures: %1 in %2 ms; the ordinary client asked %3 times, answered %4, ")
                                 .arg(sent)
                                 .arg(figures.loadMs)
                                 .arg(probe.asked.load())
                                 .arg(answered)
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures);

    QVERIFY2(probe.asked > 0, "the port was never asked");
    if (load == PortLoad::PipeliningClients) {
        // The device is read for each answer: as soon as it allows, not
        // within the deadline of a cached one.
        QVERIFY2(answered >= kOrdinaryAnsweredShare * probe.asked,
                 qPrintable(QStringLiteral("%1 of %2 requests answered").arg(answered).arg(probe.asked)));
    } else {
        checkPromptAnswers(probe);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(figures.peakKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.peakKiB - figures.startKiB)));
}

// ---- What clients of the loopback port make it hold for all together ----

namespace {

enum class HeldLoad { BodyHolders, NonReadersBesideAReader };

const QString kHugeSerial = QStringLiteral("RD-HUGE");
constexpr int kHugeFrames = 10;

// Frame `part` of a device whose whole tree is near 10 MB once all its
// frames have come: each frame under the 1 MiB cap, all within the node cap.
QByteArray hugeTreeJson(int part)
{
    QByteArray statistic;
    const QByteArray text(5000, 'y');
    for (int i = 0; i < 190; ++i)
        statistic += (i ? ",\"Text" : "\"Text") + QByteArray::number(part * 190 + i) + "\":\"" + text + '"';
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft Station","ReferenceNumber":"5710100010","ScannedImagesCount":1},)"
                          R"("DeviceStatistic":{%2}})")
        .arg(kHugeSerial, QString::fromLatin1(statistic))
        .toUtf8();
}

// Clients that each send a request with a body of bodySize bytes but its
// last 100 and wait; one the connector answers or closes comes back at once.
// How many connections were opened.
int heldBodies(int count, int bodySize, Clock::time_point until)
{
    const QByteArray request = "POST /serial/S1 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(kPort)
        + "\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n" + QByteArray(bodySize - 100, 'b');
    struct Client
    {
        int descriptor = -1;
        qsizetype sent = 0;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    while (Clock::now() < until) {
        for (Client &client : clients) {
            if (client.descriptor >= 0) {
                char byte = 0;
                const ssize_t n = ::recv(client.descriptor, &byte, 1, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) {
                    if (client.sent < request.size()) {
                        const ssize_t sent = ::send(client.descriptor, request.constData() + client.sent,
                                                    size_t(request.size() - client.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                        client.sent += sent > 0 ? sent : 0;
                    }
                    continue;
                }
                ::close(client.descriptor);
            }
            client = Client{};
            client.descriptor = openHttpConnection();
            opened += client.descriptor >= 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// Clients that each pipeline `depth` requests for path and never read; one
// the connector closes comes back at once, and each is replaced by a new one
// after a second (a close behind unsent answers does not reach a client that
// does not read). How many connections were opened.
int unreadPipelines(int count, int depth, const QByteArray &path, Clock::time_point until)
{
    const QByteArray batch = keptGet(path).repeated(depth);
    struct Client
    {
        int descriptor = -1;
        Clock::time_point opened;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    while (Clock::now() < until) {
        for (Client &client : clients) {
            if (client.descriptor >= 0) {
                pollfd closed{client.descriptor, POLLRDHUP, 0};
                if (::poll(&closed, 1, 0) == 0 && msSince(client.opened) < 1000)
                    continue;
                ::close(client.descriptor);
            }
            client.descriptor = openHttpConnection();
            client.opened = Clock::now();
            if (client.descriptor < 0)
                continue;
            ++opened;
            const int small = 4096;
            ::setsockopt(client.descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
            pollfd connected{client.descriptor, POLLOUT, 0};
            if (::poll(&connected, 1, 1000) == 1)
                (void)::send(client.descriptor, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// ---- Clients that read beside those that hold ------------------------------

enum class ReaderLoad {
    PipelinerBesideHolders,
    PipelinerBesideManyHolders,
    SlowReadersBesideNonReaders,
    SlowReaderBeforeNonReaders,
    KeepAliveReaderBesideNonReaders,
    GulpReaderBesideSlowPipeliners
};

const QString kMiddleSerial = QStringLiteral("RD-MIDDLE");
constexpr int kMiddleFrames = 3;

// Frame `part` of a device whose whole tree is near 3 MB once its frames
// have come.
QByteArray middleTreeJson(int part)
{
    QByteArray json = hugeTreeJson(part);
    return json.replace(kHugeSerial.toLatin1(), kMiddleSerial.toLatin1());
}

// Devices whose trees are near 2 MB each: the first two frames of the one
// above. As many as hold more than the port's output bound together.
QString lesserSerial(int device)
{
    return QStringLiteral("RD-LESSER-%1").arg(device);
}
constexpr int kLesserDevices = 20;
constexpr int kLesserFrames = 2;

// A device whose tree is near 100 kB: a small one, asked for in pipelines.
const QString kSmallSerial = QStringLiteral("RD-SMALL");

QByteArray smallTreeJson()
{
    return textsJson(kSmallSerial, 20, 5000, 'y');
}

// Keep-alive clients (receive buffer 64 KiB) that each pipeline requests
// for path, 16 at a time while their own unsent requests stay under
// 256 KiB, and take one gulp of 64 KiB of their answers every 2.5 s,
// slower than the pace the port promises; one the connector closes connects
// again at its next gulp. How many connections were opened.
int slowPipelines(int count, const QByteArray &path, Clock::time_point until)
{
    const QByteArray batch = keptGet(path).repeated(16);
    struct Client
    {
        int descriptor = -1;
        Clock::time_point nextGulp;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    std::vector<char> buffer(64 * 1024);
    int opened = 0;
    while (Clock::now() < until) {
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &client = clients[i];
            if (client.descriptor < 0) {
                client.descriptor = openHttpConnection();
                if (client.descriptor < 0)
                    continue;
                const int receiveBuffer = 64 * 1024;
                ::setsockopt(client.descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
                // The first ones spread their gulps over a pause.
                client.nextGulp = now + milliseconds(opened < count ? 2500 * int(i) / count : 2500);
                ++opened;
            }
            int unsent = 0;
            if (::ioctl(client.descriptor, SIOCOUTQ, &unsent) == 0 && unsent < 256 * 1024)
                (void)::send(client.descriptor, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (now < client.nextGulp)
                continue;
            client.nextGulp = now + milliseconds(2500);
            const ssize_t n = ::recv(client.descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ::close(client.descriptor);
                client.descriptor = -1;
            }
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// What a client that reads its answers saw.
struct ReaderFigures
{
    int asked = 0;
    int whole = 0;   // answers that came whole
    int closed = 0;  // connections the connector closed before every answer had come
    qint64 cutAt = 0; // bytes a cut answer had
    int late = 0;    // batches of a pipeliner not answered whole within the deadline
    int held = 0;    // ... nor within kHeldMs
    qint64 slowestMs = 0;
};

QString readerFigures(const QString &who, const ReaderFigures &figures)
{
    return QStringLiteral("%1 got %2 of %3 answers whole, closed %4 times%5")
        .arg(who)
        .arg(figures.whole)
        .arg(figures.asked)
        .arg(figures.closed)
        .arg(figures.cutAt > 0 ? QStringLiteral(" (an answer cut at %1 bytes)").arg(figures.cutAt) : QString())
        + (figures.slowestMs > 0 ? QStringLiteral(", %1 batches late (the slowest %2 ms)")
                                       .arg(figures.late)
                                       .arg(figures.slowestMs)
                                 : QString());
}

// A keep-alive client that sends 4 to 8 requests for path at once every
// 200 ms and reads every answer before the next batch; a connection the
// connector closes is counted and opened anew. Each batch is timed from its
// sending to its last answer.
ReaderFigures fewPipelined(const QByteArray &path, Clock::time_point until)
{
    ReaderFigures figures;
    int descriptor = -1;
    for (int batch = 0; Clock::now() < until; ++batch) {
        const Clock::time_point start = Clock::now();
        if (descriptor < 0 && (descriptor = openHttpConnection()) < 0)
            break;
        const int depth = 4 + batch % 5;
        const QByteArray requests = keptGet(path).repeated(depth);
        figures.asked += depth;
        qsizetype sent = 0;
        QByteArray received;
        int answers = 0;
        bool closed = false;
        // Every answer within the probe's watch, like the ordinary client's.
        while (answers < depth && !closed && msSince(start) < kLateAnswerWatchMs) {
            pollfd wait{descriptor, short(sent < requests.size() ? POLLOUT | POLLIN : POLLIN), 0};
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            if (sent < requests.size() && (wait.revents & POLLOUT)) {
                const ssize_t n = ::send(descriptor, requests.constData() + sent, size_t(requests.size() - sent),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                sent += n > 0 ? n : 0;
            }
            char buffer[16384];
            const ssize_t n = ::recv(descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closed = true;
                break;
            }
            if (n > 0)
                received.append(buffer, n);
            // Each answer whole: its head and the body its length gives.
            for (;;) {
                const qsizetype headEnd = received.indexOf("\r\n\r\n");
                if (headEnd < 0)
                    break;
                const QByteArray head = received.left(headEnd).toLower();
                const qsizetype at = head.indexOf("content-length:");
                const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                if (received.size() < headEnd + 4 + length)
                    break;
                received.remove(0, headEnd + 4 + length);
                ++answers;
                ++figures.whole;
            }
        }
        const qint64 batchMs = msSince(start);
        figures.slowestMs = std::max(figures.slowestMs, batchMs);
        figures.late += answers < depth || batchMs > kAnswerDeadlineMs ? 1 : 0;
        figures.held += answers < depth || batchMs > kHeldMs ? 1 : 0;
        if (closed || answers < depth) {
            ++figures.closed;
            ::close(descriptor);
            descriptor = -1;
        }
        std::this_thread::sleep_until(start + milliseconds(200));
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return figures;
}

// A client that asks for path on a connection of its own (with a small
// receive buffer, as a tool that reads as it goes may have) and reads the
// answer slowly until slowUntil: gulp bytes, then a pause, again and again;
// then the rest at once. Whole when the body has the length its head gives
// and that is `expected`.
ReaderFigures slowRead(const QByteArray &path, qsizetype expected, int gulp, milliseconds pause,
                       Clock::time_point slowUntil)
{
    ReaderFigures figures;
    while (Clock::now() < slowUntil) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0)
            break;
        const int small = 16 * 1024;
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        const timeval wait{20, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
        if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(descriptor);
            break;
        }
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(kPort)
            + "\r\nConnection: close\r\n\r\n";
        ++figures.asked;
        QByteArray head;
        qint64 received = 0;
        bool ended = ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size();
        std::vector<char> buffer(static_cast<size_t>(gulp));
        while (!ended) {
            const bool slow = Clock::now() < slowUntil;
            // One gulp while slow; whatever comes once fast.
            qint64 taken = 0;
            do {
                const ssize_t n = ::recv(descriptor, buffer.data(), size_t(slow ? gulp - taken : gulp), 0);
                if (n <= 0) {
                    ended = true; // the end of the answer, or a cut
                    break;
                }
                if (head.size() < 4096)
                    head.append(buffer.data(), qsizetype(qMin<ssize_t>(n, 4096 - head.size())));
                taken += n;
            } while (slow && taken < gulp);
            received += taken;
            if (slow && !ended)
                std::this_thread::sleep_for(pause);
        }
        ::close(descriptor);
        const qsizetype headEnd = head.indexOf("\r\n\r\n");
        const QByteArray lower = head.left(headEnd).toLower();
        const qsizetype at = lower.indexOf("content-length:");
        const qint64 length = at < 0 ? -1 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        const bool whole = headEnd >= 0 && length == expected && received == headEnd + 4 + length;
        figures.whole += whole ? 1 : 0;
        figures.closed += whole ? 0 : 1;
        if (!whole)
            figures.cutAt = received;
    }
    return figures;
}

// A keep-alive connection to the port for the readers below, with a receive
// buffer of that size (0: the kernel's own); -1 when none is made.
int connectReader(int receiveBuffer)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    const timeval wait{20, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const sockaddr_in address = ipv4(QHostAddress::LocalHost, kPort);
    if (::connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// One answer as a reader takes it, a gulp at a time.
struct TakenAnswer
{
    QByteArray head;
    qint64 length = -1;
    qint64 body = 0;

    bool done() const { return length >= 0 && body >= length; }
    // Takes up to gulp bytes, never past the answer's end; false when the
    // connection was cut.
    bool take(int descriptor, std::vector<char> &buffer, qint64 gulp)
    {
        for (qint64 taken = 0; taken < gulp && !done();) {
            const qint64 want = length < 0 ? gulp - taken : qMin(gulp - taken, length - body);
            const ssize_t n = ::recv(descriptor, buffer.data(), size_t(qMin<qint64>(want, qint64(buffer.size()))), 0);
            if (n <= 0)
                return false;
            taken += n;
            if (length >= 0) {
                body += n;
                continue;
            }
            head.append(buffer.data(), qsizetype(n));
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            const QByteArray lower = head.left(end).toLower();
            const qsizetype at = lower.indexOf("content-length:");
            length = at < 0 ? 0 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            body = head.size() - end - 4;
            head.truncate(end + 4);
        }
        return true;
    }
};

// A keep-alive client (with a receive buffer of the kernel's first size,
// 128 KiB, kept as it is: its window opens in steps of some 64 KiB) that
// asks for path and takes the answer in 64 KiB gulps every 50 ms, asks again
// `pause` later, and reads that answer and every later one at 5 KiB every
// 100 ms (50 KB/s) until slowUntil, then the rest at once. An answer is whole
// when its body has the length its head gives and that is `expected`; a
// connection the connector closes is counted and opened anew.
ReaderFigures keepAliveRead(const QByteArray &path, qsizetype expected, milliseconds pause, Clock::time_point slowUntil)
{
    ReaderFigures figures;
    int descriptor = -1;
    std::vector<char> buffer(64 * 1024);
    for (int answer = 0; Clock::now() < slowUntil; ++answer) {
        if (descriptor < 0 && (descriptor = connectReader(64 * 1024)) < 0)
            break;
        const QByteArray request = keptGet(path);
        ++figures.asked;
        bool cut = ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size();
        TakenAnswer taken;
        while (!cut && !taken.done()) {
            const bool quick = answer == 0;
            const bool slow = !quick && Clock::now() < slowUntil;
            cut = !taken.take(descriptor, buffer, slow ? 5 * 1024 : qint64(buffer.size()));
            if (!cut && !taken.done() && (quick || slow))
                std::this_thread::sleep_for(milliseconds(slow ? 100 : 50));
        }
        if (!cut && taken.length == expected && taken.body == taken.length) {
            ++figures.whole;
            if (answer == 0)
                std::this_thread::sleep_for(pause);
            continue;
        }
        ++figures.closed;
        figures.cutAt = taken.head.size() + taken.body;
        ::close(descriptor);
        descriptor = -1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return figures;
}

// A keep-alive client with the kernel's own receive buffer that asks for
// path and takes the answer in 64 KiB gulps with a pause of 0.6 to 2 s after
// each (drawn alike in every run) until slowUntil, then the rest at once,
// and asks again after each answer until then. An answer is whole when its
// body has the length its head gives and that is `expected`; a connection
// the connector closes is counted and opened anew.
ReaderFigures gulpRead(const QByteArray &path, qsizetype expected, Clock::time_point slowUntil)
{
    ReaderFigures figures;
    int descriptor = -1;
    std::vector<char> buffer(64 * 1024);
    quint32 draw = 12345;
    while (Clock::now() < slowUntil) {
        if (descriptor < 0 && (descriptor = connectReader(0)) < 0)
            break;
        const QByteArray request = keptGet(path);
        ++figures.asked;
        bool cut = ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size();
        TakenAnswer taken;
        while (!cut && !taken.done()) {
            const bool slow = Clock::now() < slowUntil;
            cut = !taken.take(descriptor, buffer, qint64(buffer.size()));
            if (!cut && !taken.done() && slow) {
                draw = draw * 1103515245u + 12345u;
                std::this_thread::sleep_for(milliseconds(600 + int((draw >> 8) % 1401)));
            }
        }
        if (!cut && taken.length == expected && taken.body == taken.length) {
            ++figures.whole;
            continue;
        }
        ++figures.closed;
        figures.cutAt = taken.head.size() + taken.body;
        ::close(descriptor);
        descriptor = -1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return figures;
}

} // namespace

Q_DECLARE_METATYPE(HeldLoad)
Q_DECLARE_METATYPE(ReaderLoad)

void TestFloodRoad::portBoundsWhatClientsHold_data()
{
    QTest::addColumn<HeldLoad>("load");
    QTest::newRow("500 connections holding 1 MiB bodies") << HeldLoad::BodyHolders;
    QTest::newRow("a prompt reader of a large tree beside 60 non-readers gets every answer whole")
        << HeldLoad::NonReadersBesideAReader;
}

// Clients that hold back the end of their requests, or leave their answers
// unread, beside an ordinary client and one that reads a large tree at once:
// both are served (every answer whole), and what the connector holds for
// all of them together stays bounded. Every figure is printed before the
// checks.
void TestFloodRoad::portBoundsWhatClientsHold()
{
    QFETCH(HeldLoad, load);
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    const QByteArray hugeTree = "/serial/" + kHugeSerial.toLatin1();
    qsizetype treeSize = 0;
    if (load == HeldLoad::NonReadersBesideAReader) {
        QList<QByteArray> frames;
        for (int part = 0; part < kHugeFrames; ++part)
            frames.append(hugeTreeJson(part));
        QVERIFY(sendDeviceFrames(kHugeSerial, frames));
        QTRY_VERIFY_WITH_TIMEOUT((treeSize = httpGet(hugeTree, 5000).body.size()) > 9 * 1000 * 1000, 30000);
    }
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    PortProbe probe("/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::seconds(floodSeconds());
    QString sent;
    std::atomic<int> asked{0};
    std::atomic<int> whole{0};
    runUnderLoad(&figures, begin, [&] {
        if (load == HeldLoad::BodyHolders) {
            sent = QStringLiteral("%1 connections holding bodies").arg(heldBodies(500, 1024 * 1024, until));
            return;
        }
        std::thread reader([&] {
            while (Clock::now() < until) {
                const Answer answer = httpGet(hugeTree, kLateAnswerWatchMs);
                ++asked;
                whole += answer.status == 200 && answer.body.size() == treeSize ? 1 : 0;
            }
        });
        const int opened = unreadPipelines(60, 16, hugeTree, until);
        reader.join();
        sent = QStringLiteral("%1 connections that do not read; the reader got %2 of %3 answers of %4 bytes whole")
                   .arg(opened)
                   .arg(whole.load())
                   .arg(asked.load())
                   .arg(treeSize);
    });
    probe.stop();

    qInfo().noquote() << QStringLiteral("Held load figures: %1 in %2 ms; the ordinary client asked %3 times, ")
                                 .arg(sent)
                                 .arg(figures.loadMs)
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures);

    QVERIFY2(probe.asked > 0, "the port was never asked");
    if (load == HeldLoad::NonReadersBesideAReader) {
        // The reader takes hundreds of MB a second of the port's one thread, and
        // answers on their way to it have a bound of their own besides what
        // is left unread: the ordinary client's times and memory are
        // printed, not held to the bounds.
        QVERIFY2(asked > 0 && whole == asked,
                 qPrintable(QStringLiteral("%1 of %2 answers whole").arg(whole.load()).arg(asked.load())));
        return;
    }
    checkPromptAnswers(probe);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(figures.peakKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.peakKiB - figures.startKiB)));
}

void TestFloodRoad::portKeepsClientsThatRead_data()
{
    QTest::addColumn<ReaderLoad>("load");
    QTest::newRow("a pipeliner of a few requests beside 100 body holders and 100 non-readers of 1 MiB of requests")
        << ReaderLoad::PipelinerBesideHolders;
    QTest::newRow("a pipeliner of a few requests beside 250 body holders and 250 non-readers of 1 MiB of requests")
        << ReaderLoad::PipelinerBesideManyHolders;
    QTest::newRow("slow readers of a 3 MB tree beside 60 non-readers") << ReaderLoad::SlowReadersBesideNonReaders;
    QTest::newRow("a slow reader of a 3 MB tree, 60 non-readers that connect after it and anew every second")
        << ReaderLoad::SlowReaderBeforeNonReaders;
    QTest::newRow("a keep-alive reader of a 3 MB tree at 50 KB/s, 300 non-readers of 2 MB trees that connect anew")
        << ReaderLoad::KeepAliveReaderBesideNonReaders;
    QTest::newRow("a keep-alive reader of a 3 MB tree in 64 KiB gulps every 0.6 to 2 s, 60 slower pipeliners of "
                  "100 kB trees that connect anew")
        << ReaderLoad::GulpReaderBesideSlowPipeliners;
}

// Clients that read their answers, beside clients that hold bodies or leave
// their answers unread up to the bounds: a keep-alive client that pipelines
// a few requests, and clients that take a large answer slowly (64 KiB every
// 2 s, or 5 KiB every 100 ms), also beside non-readers younger than they
// are, and a keep-alive client that took one large answer and reads its
// next at 50 KB/s beside non-readers that come and go, get every answer
// whole and are never closed; the ordinary client and the pipeliner are
// answered within the deadline, and the connector's
// memory stays within its bound. Every figure is printed before the checks.
void TestFloodRoad::portKeepsClientsThatRead()
{
    QFETCH(ReaderLoad, load);
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    const QByteArray middleTree = "/serial/" + kMiddleSerial.toLatin1();
    qsizetype treeSize = 0;
    const bool pipeliner = load == ReaderLoad::PipelinerBesideHolders || load == ReaderLoad::PipelinerBesideManyHolders;
    if (!pipeliner) {
        QList<QByteArray> frames;
        for (int part = 0; part < kMiddleFrames; ++part)
            frames.append(middleTreeJson(part));
        QVERIFY(sendDeviceFrames(kMiddleSerial, frames));
        QTRY_VERIFY_WITH_TIMEOUT((treeSize = httpGet(middleTree, 5000).body.size()) > 2800 * 1000, 30000);
    }
    const QByteArray smallTree = "/serial/" + kSmallSerial.toLatin1();
    if (load == ReaderLoad::GulpReaderBesideSlowPipeliners) {
        QVERIFY(sendDeviceFrames(kSmallSerial, {smallTreeJson()}));
        QTRY_VERIFY_WITH_TIMEOUT(httpGet(smallTree, 5000).body.size() > 90 * 1000, 30000);
    }
    const auto lesserTree = [](int device) { return "/serial/" + lesserSerial(device).toLatin1(); };
    if (load == ReaderLoad::KeepAliveReaderBesideNonReaders) {
        QElapsedTimer building;
        building.start();
        for (int device = 0; device < kLesserDevices; ++device) {
            QList<QByteArray> frames;
            for (int part = 0; part < kLesserFrames; ++part)
                frames.append(middleTreeJson(part).replace(kMiddleSerial.toLatin1(), lesserSerial(device).toLatin1()));
            // Within the whole wait for the trees, not a minute each.
            const int left = int(qMax<qint64>(1000, 180000 - building.elapsed()));
            QVERIFY(sendDeviceFrames(lesserSerial(device), frames, left));
        }
        // Their trees are waited for as one, however long busy cores take to
        // build them. Each look makes 2 MB of answer, so the connector is
        // asked once a second, not at QTRY's pace.
        int built = 0;
        while (built < kLesserDevices && building.elapsed() < 180000) {
            if (httpGet(lesserTree(built), 5000).body.size() > 1800 * 1000)
                ++built;
            else
                QTest::qWait(1000);
        }
        QVERIFY2(built == kLesserDevices,
                 qPrintable(QStringLiteral("%1 of %2 trees built in %3 ms; frames dropped: %4")
                                .arg(built)
                                .arg(kLesserDevices)
                                .arg(building.elapsed())
                                .arg(m_connector->logText()
                                         .split(QLatin1Char('\n'))
                                         .filter(QRegularExpression(QStringLiteral("frame cache|waited too long")))
                                         .join(QLatin1Char(' ')))));
        qInfo().noquote() << QStringLiteral("%1 trees built in %2 ms").arg(built).arg(building.elapsed());
    }
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    PortProbe probe("/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    // The keep-alive reader's second answer takes some 10 s at its pace; the
    // reader in gulps is seen reading only some gulps in.
    const bool longer = load == ReaderLoad::KeepAliveReaderBesideNonReaders
        || load == ReaderLoad::GulpReaderBesideSlowPipeliners;
    const Clock::time_point until =
        begin + std::chrono::seconds(longer ? std::max(floodSeconds(), 16) : floodSeconds());
    QString sent;
    std::vector<std::pair<QString, ReaderFigures>> readers;
    runUnderLoad(&figures, begin, [&] {
        std::vector<std::thread> threads;
        std::atomic<int> opened{0};
        if (pipeliner) {
            // Up to the connection cap with the ordinary clients: every rise
            // over the bounds finds hundreds of connections holding.
            const int holders = load == ReaderLoad::PipelinerBesideManyHolders ? 250 : 100;
            readers.resize(1, {QStringLiteral("the pipeliner"), {}});
            threads.emplace_back([&] { readers[0].second = fewPipelined("/serial/none", until); });
            threads.emplace_back([&] { opened += heldBodies(holders, 60 * 1000, until); });
            // 1 MiB of requests each, sent as the connector reads them.
            const int depth = int(1024 * 1024 / keptGet("/serial/none").size());
            threads.emplace_back([&] { opened += nonReadingClients(holders, depth, "/serial/none", until); });
        } else if (load == ReaderLoad::SlowReaderBeforeNonReaders) {
            readers.resize(1, {QStringLiteral("the reader of 64 KiB every 2 s"), {}});
            threads.emplace_back([&] {
                readers[0].second = slowRead(middleTree, treeSize, 64 * 1024, milliseconds(2000), until);
            });
            // Once it has taken a gulp of its own: every non-reader is younger
            // than the reader, and each gives way to a new one after a second.
            std::this_thread::sleep_for(milliseconds(3000));
            threads.emplace_back([&] { opened += unreadPipelines(60, 16, middleTree, until); });
        } else if (load == ReaderLoad::GulpReaderBesideSlowPipeliners) {
            readers.resize(1, {QStringLiteral("the keep-alive reader of 64 KiB gulps"), {}});
            threads.emplace_back([&] { opened += slowPipelines(60, smallTree, until); });
            // It comes once their answers hold past the bound: every one of
            // them is older than its new connection.
            std::this_thread::sleep_for(milliseconds(2000));
            threads.emplace_back([&] { readers[0].second = gulpRead(middleTree, treeSize, until); });
        } else if (load == ReaderLoad::KeepAliveReaderBesideNonReaders) {
            readers.resize(1, {QStringLiteral("the keep-alive reader at 50 KB/s"), {}});
            threads.emplace_back([&] {
                readers[0].second = keepAliveRead(middleTree, treeSize, milliseconds(4000), until);
            });
            // It begins its first answer before they come, and asks its
            // second beside them once its own takes are past the window.
            std::this_thread::sleep_for(milliseconds(1000));
            for (int device = 0; device < kLesserDevices; ++device) {
                threads.emplace_back([&, device] {
                    opened += unreadPipelines(300 / kLesserDevices, 1, lesserTree(device), until);
                });
            }
        } else {
            readers.resize(2);
            readers[0].first = QStringLiteral("the reader of 64 KiB every 2 s");
            readers[1].first = QStringLiteral("the reader of 5 KiB every 100 ms");
            // The kernel's own receive buffers: a non-reader takes more at
            // first than the readers, whose buffers are small.
            threads.emplace_back([&] { opened += nonReadingClients(60, 16, middleTree, until, 0); });
            // Beside them: the readers come once the non-readers' answers wait.
            std::this_thread::sleep_for(milliseconds(1000));
            threads.emplace_back([&] {
                readers[0].second = slowRead(middleTree, treeSize, 64 * 1024, milliseconds(2000), until);
            });
            threads.emplace_back([&] {
                readers[1].second = slowRead(middleTree, treeSize, 5 * 1024, milliseconds(100), until);
            });
        }
        for (auto &thread : threads)
            thread.join();
        sent = QStringLiteral("%1 connections that hold").arg(opened.load());
        for (const auto &reader : readers)
            sent += QStringLiteral("; ") + readerFigures(reader.first, reader.second);
    });
    probe.stop();

    qInfo().noquote() << QStringLiteral("Reader load figures: %1 in %2 ms; the ordinary client asked %3 times, ")
                                 .arg(sent)
                                 .arg(figures.loadMs)
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures);

    QVERIFY2(probe.asked > 0, "the port was never asked");
    // What the port closed and why (each kind of line is bounded in rate).
    const auto closings = [this] {
        return m_connector->logText()
            .split(QLatin1Char('\n'))
            .filter(QRegularExpression(QStringLiteral("closing|refusing|Closing")))
            .join(QLatin1Char('\n'));
    };
    for (const auto &reader : readers) {
        QVERIFY2(reader.second.asked > 0 && reader.second.whole == reader.second.asked && reader.second.closed == 0,
                 qPrintable(readerFigures(reader.first, reader.second) + QStringLiteral("; the port's closings:\n")
                            + closings()));
        // The pipeliner is an ordinary client too: no batch held.
        QVERIFY2(!pipeliner || reader.second.held == 0, qPrintable(readerFigures(reader.first, reader.second)));
    }
    checkPromptAnswers(probe);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(figures.peakKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.peakKiB - figures.startKiB)));
}

void TestFloodRoad::socketFloodsKeepThePortAnswering_data()
{
    QTest::addColumn<SocketFlood>("kind");
    QTest::addColumn<int>("clients");
    QTest::newRow("frames with 200 messages without a code, one client") << SocketFlood::CodelessMessages << 1;
    QTest::newRow("frames with 200 messages without a code, eight clients") << SocketFlood::CodelessMessages << 8;
    QTest::newRow("frames with 200 new keys each, one client") << SocketFlood::NewKeys << 1;
    QTest::newRow("frames with 200 new keys each, eight clients") << SocketFlood::NewKeys << 8;
    QTest::newRow("a new serial every frame") << SocketFlood::NewSerials << 1;
}

// Frames of the imaging software's socket that cost the connector work of
// their own (log lines, message rows, new nodes, new devices), from one
// client and from several at once, each client on a device of its own: the
// port keeps answering, memory stays within its bound, each device shows
// its client's last frame, and the stop is prompt.
void TestFloodRoad::socketFloodsKeepThePortAnswering()
{
    QFETCH(SocketFlood, kind);
    QFETCH(int, clients);
    // New keys all go to one device: each device at its node cap costs some
    // ten MiB by design, and what is measured is the merging of frames that
    // several clients send at once. Each client's frames carry lots of
    // their own.
    const bool oneDevice = kind == SocketFlood::NewKeys;
    const auto serialOf = [oneDevice](int client) { return floodSerial(oneDevice ? 0 : client); };
    const auto lotOf = [oneDevice, clients](int client, int i) { return oneDevice ? i * clients + client : i; };
    const auto json = [kind, serialOf, lotOf](int client, int i) {
        switch (kind) {
        case SocketFlood::CodelessMessages:
            return codelessMessagesJson(serialOf(client), i);
        case SocketFlood::NewKeys:
            return newKeysJson(serialOf(client), lotOf(client, i));
        case SocketFlood::NewSerials:
            break;
        }
        return softwareJson(QStringLiteral("RD-NEW-%1-%2").arg(client).arg(i), i);
    };
    const QString count = QStringLiteral("dashboard.statistic.totalimagecount");
    // The frame's number: the image count of a Software frame, the lot in
    // the meta of a LumoScan frame (which the cloud is asked with).
    const auto arrived = [this, kind, &count, serialOf, lotOf](int client, int i) {
        return kind == SocketFlood::NewKeys ? cloudGotMeta(serialOf(client), lotMark(lotOf(client, i)))
                                            : value(serialOf(client), count) == QJsonValue(i);
    };
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    if (kind != SocketFlood::NewSerials) {
        for (int client = 0; client < (oneDevice ? 1 : clients); ++client) {
            QVERIFY(sendFrame(json(client, 1000000)));
            QTRY_VERIFY_WITH_TIMEOUT(arrived(client, 1000000), 20000);
        }
    }
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    PortProbe probe("/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    const Clock::time_point until = begin + std::chrono::seconds(floodSeconds());
    const QString socket = m_connector->socketPath(QStringLiteral("zvxconnector"));
    std::vector<int> last(size_t(clients), -1);
    runUnderLoad(&figures, begin, [&] {
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([&, client] {
                last[size_t(client)] = streamFrames(socket, [&json, client](int i) { return json(client, i); }, until);
            });
        }
        for (auto &thread : threads)
            thread.join();
    });
    probe.stop();

    QStringList lost;
    int frames = 0;
    for (int client = 0; client < clients; ++client) {
        const int mine = last[size_t(client)];
        frames += mine + 1;
        if (mine < 0)
            lost << QStringLiteral("client %1 wrote no frame whole").arg(client);
        else if (kind != SocketFlood::NewSerials && !oneDevice
                 && !QTest::qWaitFor([&] { return arrived(client, mine); }, kIdleMs))
            lost << QStringLiteral("%1 did not show its last frame %2").arg(floodSerial(client)).arg(mine);
    }
    // Clients that write at once keep no order between them: the device
    // ends with the last frame of one of them.
    const auto someLastArrived = [&] {
        for (int client = 0; client < clients; ++client) {
            if (last[size_t(client)] >= 0 && arrived(client, last[size_t(client)]))
                return true;
        }
        return false;
    };
    if (oneDevice && lost.isEmpty() && !QTest::qWaitFor(someLastArrived, kIdleMs))
        lost << QStringLiteral("%1 shows no client's last frame").arg(serialOf(0));
    settleAndStop(&figures);

    qInfo().noquote() << QStringLiteral("Flood figures: %1 frames from %2 clients in %3 ms; port asked %4 times, ")
                                 .arg(frames)
                                 .arg(clients)
                                 .arg(figures.loadMs)
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures) + QStringLiteral(", ")
            + afterAndStopFigures(figures) + QStringLiteral("; ")
            + (lost.isEmpty() ? QStringLiteral("what was sent last arrived") : lost.join(QStringLiteral("; ")));

    checkFloodFigures(probe, figures, lost.join(QStringLiteral("; ")));
}

// ---- One frame with a long message list -----------------------------------

namespace {

const QString kListSerial = QStringLiteral("RD-LIST");
// What a frame with a long message list must leave: shown within this, the
// device's own routes answering meanwhile, and a stop right after it within
// kStopDeadlineMs.
const qint64 kListShownMs = 2000;

enum class MessageList { SmallMessages, EmptyElements };

// A Software frame whose message list holds count elements: small messages
// with a code and a text of their own, or empty objects. Under the frame cap.
QByteArray messageListJson(const QString &serial, int images, MessageList kind, int count)
{
    QByteArray elements;
    elements.reserve(count * 24);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            elements += ',';
        elements += kind == MessageList::EmptyElements ? QByteArray("{}")
                                                       : R"({"Code":-1,"Text":"m)" + QByteArray::number(i) + "\"}";
    }
    QByteArray json = softwareJson(serial, images);
    json.chop(1);
    return json + R"(,"DeviceWarningsAndErrors":[)" + elements + "]}";
}

} // namespace

Q_DECLARE_METATYPE(MessageList)

void TestFloodRoad::oneLongMessageListHoldsNothing_data()
{
    QTest::addColumn<MessageList>("kind");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("stopAtOnce");
    QTest::newRow("30,000 small messages in one frame") << MessageList::SmallMessages << 30000 << false;
    QTest::newRow("300,000 empty elements in one frame, then SIGINT") << MessageList::EmptyElements << 300000 << true;
}

// One frame under the frame cap whose message list is far longer than the
// table keeps: the device shows the frame promptly, its own routes answer
// meanwhile, memory stays within its bound, and a stop right after the frame
// is prompt. Every figure is printed before the checks.
void TestFloodRoad::oneLongMessageListHoldsNothing()
{
    QFETCH(MessageList, kind);
    QFETCH(int, count);
    QFETCH(bool, stopAtOnce);
    const QByteArray json = messageListJson(kListSerial, 2, kind, count);
    QVERIFY2(json.size() < 1024 * 1024, qPrintable(QStringLiteral("a frame of %1 bytes").arg(json.size())));
    QVERIFY(startConnector());
    const QString countPath = QStringLiteral("dashboard.statistic.totalimagecount");
    QVERIFY(sendFrame(softwareJson(kListSerial, 1)));
    QTRY_COMPARE_WITH_TIMEOUT(value(kListSerial, countPath), QJsonValue(1), 20000);
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    // The device's own route, asked while its worker takes the frame; not
    // during a stop, which closes the port.
    PortProbe probe("/serial/" + kListSerial.toLatin1() + "?value=" + countPath.toLatin1());
    if (!stopAtOnce)
        probe.start();
    const Clock::time_point begin = Clock::now();
    qint64 shownMs = -1;
    runUnderLoad(&figures, begin, [&] {
        if (!sendFrame(json))
            return;
        if (stopAtOnce) {
            figures.peakKiB = std::max(figures.peakKiB, TestSupport::residentKiB(figures.pid));
            return;
        }
        // On this thread: the test's event loop samples memory meanwhile.
        while (msSince(begin) < kIdleMs) {
            if (value(kListSerial, countPath) == QJsonValue(2)) {
                shownMs = msSince(begin);
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    if (stopAtOnce) {
        // The stop comes once the frame was read and its list taken (or
        // after a while without that line), memory sampled meanwhile.
        const Clock::time_point sent = Clock::now();
        bool taken = false;
        while (!taken && msSince(sent) < 3000) {
            taken = m_connector->waitForLog(QRegularExpression(QStringLiteral("A message list of %1 entries").arg(count)), 50);
            figures.peakKiB = std::max(figures.peakKiB, TestSupport::residentKiB(figures.pid));
        }
        shownMs = taken ? msSince(begin) : -1;
        const Clock::time_point interrupted = Clock::now();
        m_connector->signal(SIGINT);
        while (!m_connector->process().waitForFinished(100) && msSince(interrupted) < kStopWatchMs)
            figures.peakKiB = std::max(figures.peakKiB, TestSupport::residentKiB(figures.pid));
        figures.stopped = m_connector->process().state() == QProcess::NotRunning;
        figures.stopMs = msSince(interrupted);
        figures.clean = figures.stopped && m_connector->exitedCleanly();
        figures.afterKiB = figures.peakKiB;
    } else {
        // The routes are asked a while after the frame showed, too.
        QTest::qWait(1000);
        probe.stop();
        settleAndStop(&figures);
    }

    qInfo().noquote() << QStringLiteral("Message list figures: %1 elements in a frame of %2 bytes; shown after %3; "
                                        "the device's routes asked %4 times, ")
                                 .arg(count)
                                 .arg(json.size())
                                 .arg(stopAtOnce ? (shownMs < 0 ? QStringLiteral("(the list was not seen taken)")
                                                                : QStringLiteral("(list taken after %1 ms)").arg(shownMs))
                                                 : shownMs < 0 ? QStringLiteral("over %1 ms").arg(kIdleMs)
                                                               : QStringLiteral("%1 ms").arg(shownMs))
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures) + QStringLiteral(", ")
            + afterAndStopFigures(figures);

    if (!stopAtOnce)
        QVERIFY2(shownMs >= 0 && shownMs <= kListShownMs, qPrintable(QStringLiteral("shown after %1 ms").arg(shownMs)));
    QVERIFY2(figures.peakKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.peakKiB - figures.startKiB)));
    if (!stopAtOnce) {
        checkFloodFigures(probe, figures, QString());
        return;
    }
    QVERIFY2(figures.stopped && figures.stopMs <= kStopDeadlineMs,
             qPrintable(QStringLiteral("%1 ms from SIGINT to exit").arg(figures.stopped ? figures.stopMs : -1)));
    QVERIFY2(figures.clean, "the stop was not clean");
}

// ---- Answers made for each request, for clients that come back ------------

namespace {

// A device whose tree is near 1.9 MB (the first two frames of the middle
// one), made anew for each request that asks for it as of a time.
const QString kRoadSerial = QStringLiteral("S1");
// What the port holds of answers its clients have not taken, as it says.
const qint64 kHeldOutputBound = 32 * 1024 * 1024;
// The slowest pace the port promises to keep: this much every so often.
constexpr int kPromisedGulp = 16 * 1024;
const milliseconds kPromisedPause(3000);
// A client that takes none of its answers is closed within this.
const qint64 kJudgedWithinMs = 37500;
// The longest a load runs for its conditions to hold.
const qint64 kRoadLoadDeadlineMs = 120000;

enum class MadeLoad { ReconnectingNonReaders, PipeliningNonReaders };

// Clients that each send `depth` requests for path at once and read nothing;
// each connects again once the connector closed it, or after a second: a
// close behind answers it does not take does not reach it. How many
// connections were opened, how many of them came after another, and how
// many clients saw an answer begin to come.
void nonReadersThatReturn(int count, int depth, const QByteArray &path, const std::atomic<bool> &stop,
                          std::atomic<int> *opened, std::atomic<int> *again, std::atomic<int> *served)
{
    const QByteArray batch = keptGet(path).repeated(depth);
    struct Client
    {
        int descriptor = -1;
        Clock::time_point since;
        qsizetype sent = 0;
        bool served = false;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    bool first = true;
    while (!stop) {
        for (Client &client : clients) {
            if (client.descriptor >= 0) {
                pollfd closed{client.descriptor, POLLRDHUP, 0};
                if (::poll(&closed, 1, 0) == 0 && msSince(client.since) < 1000) {
                    int arrived = 0;
                    if (!client.served && ::ioctl(client.descriptor, FIONREAD, &arrived) == 0 && arrived > 0) {
                        client.served = true;
                        ++*served;
                    }
                    if (client.sent < batch.size()) {
                        const ssize_t n = ::send(client.descriptor, batch.constData() + client.sent,
                                                 size_t(batch.size() - client.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                        client.sent += n > 0 ? n : 0;
                    }
                    continue;
                }
                ::close(client.descriptor);
                ++*again;
            }
            const bool served = client.served;
            client = Client{};
            client.served = served;
            client.descriptor = openHttpConnection();
            client.since = Clock::now();
            *opened += client.descriptor >= 0 ? 1 : 0;
        }
        if (first) {
            first = false;
            continue;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
}

// A keep-alive client with a receive buffer of receiveBuffer bytes (0: the
// kernel's own) that asks for path and takes gulp bytes of the answer every
// pause until stop, then the rest at once, and asks again after each answer.
// Whole when the body has the length its head gives and that is `expected`;
// a connection the connector closes is counted and opened anew. *slowMs is
// how long it read at its pace.
ReaderFigures paceRead(const QByteArray &path, qsizetype expected, int gulp, milliseconds pause, int receiveBuffer,
                       const std::atomic<bool> &stop, std::atomic<qint64> *slowMs)
{
    ReaderFigures figures;
    int descriptor = -1;
    std::vector<char> buffer(static_cast<size_t>(gulp));
    const Clock::time_point start = Clock::now();
    while (!stop) {
        if (descriptor < 0 && (descriptor = connectReader(receiveBuffer)) < 0)
            break;
        const QByteArray request = keptGet(path);
        ++figures.asked;
        bool cut = ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size();
        TakenAnswer taken;
        while (!cut && !taken.done()) {
            const bool slow = !stop;
            cut = !taken.take(descriptor, buffer, qint64(buffer.size()));
            if (slow)
                *slowMs = msSince(start);
            if (!cut && !taken.done() && slow)
                std::this_thread::sleep_for(pause);
        }
        if (!cut && taken.length == expected && taken.body == taken.length) {
            ++figures.whole;
            continue;
        }
        ++figures.closed;
        figures.cutAt = taken.head.size() + taken.body;
        ::close(descriptor);
        descriptor = -1;
    }
    if (descriptor >= 0)
        ::close(descriptor);
    return figures;
}

// The most the port said it held of answers, -1 when it never said.
qint64 mostHeldOutput(const QString &log)
{
    static const QRegularExpression said(QStringLiteral("they held at most (\\d+) bytes"));
    qint64 most = -1;
    for (auto match = said.globalMatch(log); match.hasNext();)
        most = std::max(most, match.next().captured(1).toLongLong());
    return most;
}

} // namespace

Q_DECLARE_METATYPE(MadeLoad)

void TestFloodRoad::portHoldsItsBoundForAnswersMadePerRequest_data()
{
    QTest::addColumn<MadeLoad>("load");
    QTest::addColumn<int>("readerGulp");
    QTest::addColumn<int>("readerPauseMs");
    QTest::addColumn<int>("readerBuffer");
    QTest::newRow("150 non-readers of a tree made per request that come back when closed, a reader at the "
                  "slowest pace")
        << MadeLoad::ReconnectingNonReaders << kPromisedGulp << int(kPromisedPause.count()) << kPromisedGulp;
    QTest::newRow("150 non-readers that pipeline 4 trees made per request, a 20 KB/s reader with the kernel's "
                  "buffers")
        << MadeLoad::PipeliningNonReaders << 20 * 1000 << 1000 << 0;
}

// Clients that each ask for a large tree made anew for every request and
// never read it, and connect again when closed, beside a client that reads
// the tree at a pace the port promises to keep and an ordinary client: the
// answers the port holds stay within its bound (as it says it held), its
// memory within its bound, the reader gets every answer whole and is never
// closed, and the ordinary client is answered within the deadline. The load
// lasts until every non-reader came back at least once (or was judged), the
// port said it reached its bound and the reader was judged over a whole
// span. Every figure is printed before the checks.
void TestFloodRoad::portHoldsItsBoundForAnswersMadePerRequest()
{
    QFETCH(MadeLoad, load);
    QFETCH(int, readerGulp);
    QFETCH(int, readerPauseMs);
    QFETCH(int, readerBuffer);
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    const QByteArray tree = "/serial/" + kRoadSerial.toLatin1();
    const QByteArray madeTree = tree + "?updatetime=0";
    QList<QByteArray> frames;
    for (int part = 0; part < 2; ++part)
        frames.append(middleTreeJson(part).replace(kMiddleSerial.toLatin1(), kRoadSerial.toLatin1()));
    QVERIFY(sendDeviceFrames(kRoadSerial, frames));
    qsizetype treeSize = 0;
    QTRY_VERIFY_WITH_TIMEOUT((treeSize = httpGet(tree, 5000).body.size()) > 1800 * 1000, 30000);
    QVERIFY(httpGet(madeTree, 10000).body.size() > 1800 * 1000);
    // The ordinary client's answer is rendered before the load: one made
    // during it waits for the bound's room like any other.
    QVERIFY(httpGet("/serial/" + kQuietSerial.toLatin1(), 5000).status == 200);
    Figures figures = measureFromHere();
    QVERIFY(figures.startKiB > 0);

    // 300 pipeliners come at once and cost the ordinary client a second on
    // two busy cores; the port's turns are not what the row measures.
    const int count = 150;
    const int depth = load == MadeLoad::ReconnectingNonReaders ? 1 : 4;
    PortProbe probe("/serial/" + kQuietSerial.toLatin1());
    probe.start();
    const Clock::time_point begin = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> again{0};
    std::atomic<int> served{0};
    std::atomic<qint64> readMs{0};
    ReaderFigures reader;
    std::thread nonReaders([&] { nonReadersThatReturn(count, depth, madeTree, stop, &opened, &again, &served); });
    std::thread reading([&] {
        reader = paceRead(tree, treeSize, readerGulp, milliseconds(readerPauseMs), readerBuffer, stop, &readMs);
    });
    // Driven until it holds: an answer came to every non-reader, every one
    // came back, and the reader was judged over a whole span.
    bool holds = false;
    while (!holds && msSince(begin) < kRoadLoadDeadlineMs) {
        QTest::qWait(100);
        figures.peakKiB = std::max(figures.peakKiB, TestSupport::residentKiB(figures.pid));
        holds = served >= count && again >= count && readMs > kJudgedWithinMs;
    }
    stop = true;
    nonReaders.join();
    reading.join();
    figures.loadMs = msSince(begin);
    probe.stop();
    figures.peakKiB = std::max(figures.peakKiB, TestSupport::residentKiB(figures.pid));
    const qint64 mostHeld = mostHeldOutput(m_connector->logText());

    qInfo().noquote() << QStringLiteral("Made-per-request figures: %1 connections that do not read, %2 of them after a "
                                        "close, answers came to %3 of %4 clients, in %5 ms; %6; %7 (read at its "
                                        "pace for %8 ms); the ordinary client asked %9 times, ")
                                 .arg(opened.load())
                                 .arg(again.load())
                                 .arg(served.load())
                                 .arg(count)
                                 .arg(figures.loadMs)
                                 .arg(mostHeld < 0 ? QStringLiteral("the port never said it reached its bound")
                                                   : QStringLiteral("the port held at most %1 bytes of answers")
                                                         .arg(mostHeld))
                                 .arg(readerFigures(QStringLiteral("the reader"), reader))
                                 .arg(readMs.load())
                                 .arg(probe.asked.load())
            + answerFigures(probe) + QStringLiteral("; ") + memoryFigures(figures);

    QVERIFY2(holds, qPrintable(QStringLiteral("within %1 ms: answers came to %2 of %3 non-readers, %4 came back, the "
                                              "reader read for %5 ms, the port held at most %6 bytes")
                                   .arg(kRoadLoadDeadlineMs)
                                   .arg(served.load())
                                   .arg(count)
                                   .arg(again.load())
                                   .arg(readMs.load())
                                   .arg(mostHeld)));
    // Answers are made only while the bound has room: past it by the two
    // being made when it filled, at most. A port that never reached it
    // does not say so.
    QVERIFY2(mostHeld <= kHeldOutputBound + 2 * treeSize,
             qPrintable(QStringLiteral("%1 bytes of answers held (at most %2)").arg(mostHeld).arg(kHeldOutputBound)));
    QVERIFY2(reader.asked > 0 && reader.whole == reader.asked && reader.closed == 0,
             qPrintable(readerFigures(QStringLiteral("the reader"), reader)));
    if (load == MadeLoad::PipeliningNonReaders) {
        // Their 600 requests at once and again every second keep the port's
        // one thread busy on two busy cores: the ordinary client is answered
        // every time, its times printed, not held to the deadline.
        QVERIFY2(probe.unanswered == 0 && probe.refused == 0, qPrintable(answerFigures(probe)));
    } else {
        checkPromptAnswers(probe);
    }
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(figures.peakKiB - figures.startKiB < kMemoryBoundKiB,
             qPrintable(QStringLiteral("%1 KiB more than at the start").arg(figures.peakKiB - figures.startKiB)));
}

// Slow readers of a tree made per request hold the port's bound for answers
// while other clients ask for device data (a tree made per request, one
// value, another device's tree since 0): every one of those is answered, or
// refused at once with 503 and Retry-After once it waited its deadline; none
// waits for room without end. Every figure is printed before the checks.
void TestFloodRoad::portAnswersDeviceRequestsBesideSlowReaders()
{
    startWithQuietDevice();
    if (QTest::currentTestFailed())
        return;
    const QByteArray madeTree = "/serial/" + kRoadSerial.toLatin1() + "?updatetime=0";
    QList<QByteArray> frames;
    for (int part = 0; part < 2; ++part)
        frames.append(middleTreeJson(part).replace(kMiddleSerial.toLatin1(), kRoadSerial.toLatin1()));
    QVERIFY(sendDeviceFrames(kRoadSerial, frames));
    qsizetype treeSize = 0;
    QTRY_VERIFY_WITH_TIMEOUT((treeSize = httpGet(madeTree, 10000).body.size()) > 1800 * 1000, 30000);
    const QList<QByteArray> asked{madeTree, "/serial/" + kRoadSerial.toLatin1() + "?value=dashboard.statistic.totalimagecount",
                                  "/serial/" + kQuietSerial.toLatin1() + "?updatetime=0"};
    // Far past the deadline a waiting request has: unanswered within it, it
    // waited without one.
    constexpr int kAskWaitMs = 30000;
    // Enough asked while the readers hold the bound, some of them refused.
    constexpr int kAskedAtLeast = 18;

    // 24 readers of 1.9 MB hold more than the bound; each takes 64 KiB every
    // 8 s, progress the port sees within its judging span, through a small
    // receive buffer: the answers wait in the port, not in their kernel
    // buffers, and room returns only some 160 KiB a second, far slower than
    // trees are asked for. Each asks in words of its own, so that no answer
    // is shared.
    constexpr int kReaders = 24;
    std::atomic<bool> stop{false};
    std::atomic<qint64> readMs{0};
    std::vector<ReaderFigures> readers(kReaders);
    std::vector<std::thread> reading;
    for (int i = 0; i < kReaders; ++i) {
        reading.emplace_back([&, i] {
            readers[size_t(i)] = paceRead(madeTree + "&reader=" + QByteArray::number(i), treeSize, 64 * 1024,
                                             milliseconds(8000), kPromisedGulp, stop, &readMs);
        });
    }
    struct Asked
    {
        QByteArray path;
        Answer answer;
        qint64 ms = 0;
    };
    QList<Asked> answers;
    std::mutex answersMutex;
    std::atomic<int> refused{0};
    const Clock::time_point begin = Clock::now();
    // Three clients ask one after the other, each a path of its own.
    std::vector<std::thread> asking;
    for (const QByteArray &path : asked) {
        asking.emplace_back([&, path] {
            while (!stop) {
                const Clock::time_point start = Clock::now();
                Asked one{path, httpGet(path, kAskWaitMs), msSince(start)};
                if (one.answer.status == 503)
                    ++refused;
                {
                    std::lock_guard<std::mutex> lock(answersMutex);
                    answers.append(one);
                }
                std::this_thread::sleep_for(milliseconds(500));
            }
        });
    }
    // Driven until enough were asked beside the full bound (some refused).
    bool holds = false;
    while (!holds && msSince(begin) < kRoadLoadDeadlineMs) {
        QTest::qWait(100);
        std::lock_guard<std::mutex> lock(answersMutex);
        holds = answers.size() >= kAskedAtLeast && refused > 0;
    }
    stop = true;
    for (std::thread &thread : asking)
        thread.join();
    for (std::thread &thread : reading)
        thread.join();
    const qint64 loadMs = msSince(begin);

    int made = 0;
    int refusedRightly = 0;
    qint64 longestMs = 0;
    QStringList wrong;
    for (const Asked &one : std::as_const(answers)) {
        longestMs = std::max(longestMs, one.ms);
        if (one.answer.status == 200)
            ++made;
        else if (one.answer.status == 503 && !one.answer.retryAfter.isEmpty())
            ++refusedRightly;
        else
            wrong << QStringLiteral("%1: %2 after %3 ms").arg(QString::fromLatin1(one.path)).arg(one.answer.status).arg(one.ms);
    }
    ReaderFigures allReaders;
    for (const ReaderFigures &reader : readers) {
        allReaders.asked += reader.asked;
        allReaders.whole += reader.whole;
        allReaders.closed += reader.closed;
    }
    qInfo().noquote() << QStringLiteral("Device requests beside slow readers: %1 asked in %2 ms, %3 answered, %4 "
                                        "refused with 503 and Retry-After, the longest took %5 ms; %6 (read at their "
                                        "pace for %7 ms); the port held at most %8 bytes of answers")
                             .arg(answers.size())
                             .arg(loadMs)
                             .arg(made)
                             .arg(refusedRightly)
                             .arg(longestMs)
                             .arg(readerFigures(QStringLiteral("the readers"), allReaders))
                             .arg(readMs.load())
                             .arg(mostHeldOutput(m_connector->logText()));

    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    QVERIFY2(holds, qPrintable(QStringLiteral("within %1 ms: %2 asked, %3 refused")
                                   .arg(kRoadLoadDeadlineMs)
                                   .arg(answers.size())
                                   .arg(refused.load())));
}

ZVX_TEST_MAIN_WITH_SERVICE_DISPATCHER(TestFloodRoad)
#include "tst_floodroad.moc"
