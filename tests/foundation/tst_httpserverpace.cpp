// Readers at the pace the port promises keep every answer whole beside
// crowds of every kind, and what the port holds for all of them stays
// within its bound.

#include "httpclients.h"
#include "httpserverwrapper.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace HttpClients;

class TestHttpServerPace : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Two halves of one table, so that each runs as a test of its own.
    void readersAtThePaceKeepEveryAnswerBesideNonReaders_data();
    void readersAtThePaceKeepEveryAnswerBesideNonReaders() { readersAtThePaceKeepEveryAnswerWithinTheBound(); }
    void readersAtThePaceKeepEveryAnswerBesideClientsThatComeAndGo_data();
    void readersAtThePaceKeepEveryAnswerBesideClientsThatComeAndGo()
    {
        readersAtThePaceKeepEveryAnswerWithinTheBound();
    }

private:
    void readersAtThePaceKeepEveryAnswerWithinTheBound();
};

namespace {

// count clients that each ask for path once, take one gulp of 64 KiB of the
// answer as it comes and then nothing, and connect anew once closed or told
// 503 (to try again later: on a busy machine many are). How many connected.
int gulpOnce(quint16 port, const QByteArray &path, int count, const std::atomic<bool> &stop)
{
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Client
    {
        int descriptor = -1;
        bool gulped = false;
    };
    std::vector<Client> clients(static_cast<size_t>(count));
    std::vector<char> buffer(64 * 1024);
    int opened = 0;
    for (int round = 0; round < 100000 && !stop; ++round) {
        for (Client &client : clients) {
            if (client.descriptor >= 0) {
                pollfd state{client.descriptor, POLLRDHUP, 0};
                const bool gone = ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
                bool refused = false;
                if (!gone && !client.gulped) {
                    const ssize_t n = ::recv(client.descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    client.gulped = n > 0;
                    refused = n > 0 && QByteArray::fromRawData(buffer.data(), qsizetype(n)).startsWith("HTTP/1.1 503");
                }
                if (!gone && !refused)
                    continue;
                ::close(client.descriptor);
            }
            client.descriptor = loopbackClient(port, 0, false);
            client.gulped = false;
            if (client.descriptor < 0)
                continue;
            ++opened;
            pollfd writable{client.descriptor, POLLOUT, 0};
            ::poll(&writable, 1, 1000);
            ::send(client.descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const Client &client : clients) {
        if (client.descriptor >= 0)
            ::close(client.descriptor);
    }
    return opened;
}

// count clients that connect and send nothing, connecting anew once closed.
int holdIdle(quint16 port, int count, const std::atomic<bool> &stop)
{
    std::vector<int> clients(static_cast<size_t>(count), -1);
    int opened = 0;
    for (int round = 0; round < 100000 && !stop; ++round) {
        for (int &client : clients) {
            if (client >= 0) {
                pollfd state{client, POLLRDHUP, 0};
                if (!(::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR))))
                    continue;
                ::close(client);
            }
            client = loopbackClient(port, 0, false);
            opened += client >= 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int client : clients) {
        if (client >= 0)
            ::close(client);
    }
    return opened;
}

// Asks for path on a fresh blocking connection and reads the answer; whether
// it came whole within 10 s.
bool askOnce(quint16 port, const QByteArray &path)
{
    const int descriptor = loopbackClient(port, 0, true);
    if (descriptor < 0)
        return false;
    const timeval wait{10, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(descriptor, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray stream;
    QList<Reply> replies;
    char buffer[4096];
    ssize_t n = 0;
    for (int i = 0; i < 1000 && !(parseResponses(stream, &replies) && !replies.isEmpty())
                    && (n = ::recv(descriptor, buffer, sizeof buffer, 0)) > 0;
         ++i)
        stream.append(buffer, qsizetype(n));
    ::close(descriptor);
    return parseResponses(stream, &replies) && replies.size() == 1 && replies[0].status == 200;
}

// count clients that each connect, ask for path, take the answer and close,
// again and again. How many answers they got.
int churn(quint16 port, const QByteArray &path, int count, const std::atomic<bool> &stop)
{
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 100000 && !stop; ++round) {
                answered += askOnce(port, path) ? 1 : 0;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return answered;
}

} // namespace

// The crowds draw the port's lines by the thousand, past what QtTest keeps,
// which would drop the figures: what is checked here is measured.
void TestHttpServerPace::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zvx.http.debug=false\nzvx.http.info=false\nzvx.http.warning=false"));
}

namespace {

void addPaceColumns()
{
    QTest::addColumn<QString>("mix");
    QTest::addColumn<int>("readers"); // each takes one large answer at its pace
    QTest::addColumn<int>("gulp");    // bytes a reader takes at a time, a tenth of a second apart
    QTest::addColumn<int>("maxConnections");
}

} // namespace

// The crowds are as large and as quick as it takes to fill the bound: a
// busy machine's server that falls behind a crowd's connects serves nobody
// in time, whatever its rules.
void TestHttpServerPace::readersAtThePaceKeepEveryAnswerBesideNonReaders_data()
{
    addPaceColumns();
    QTest::newRow("answers made per request for 40 non-readers that reconnect every three seconds")
        << "made" << 1 << 2048 << 512;
    QTest::newRow("20 KB/s readers beside 50 non-readers that pipeline 4 deep") << "pipeline" << 2 << 2048 << 512;
}

void TestHttpServerPace::readersAtThePaceKeepEveryAnswerBesideClientsThatComeAndGo_data()
{
    addPaceColumns();
    QTest::newRow("64 KiB every 2 s and 20 KB/s beside 80 clients that take one gulp")
        << "gulp" << 2 << 0 << 512;
    QTest::newRow("churn at the cap beside idle holders and non-readers") << "churn" << 1 << 2048 << 96;
}

// Clients of one kind crowd the port while readers at the pace the port
// promises (20 KB/s, or 64 KiB every 2 s) each take a large answer, and an
// ordinary client asks for a small one now and then on a fresh connection.
// What the port holds for all of them stays within its total bound (plus the
// answers being made, one shared body and a small answer for each
// connection) at every moment, the readers get every answer whole, and no
// ordinary request goes unanswered. Figures, the fresh requests' answer
// times among them, are printed before the checks.
void TestHttpServerPace::readersAtThePaceKeepEveryAnswerWithinTheBound()
{
    QFETCH(QString, mix);
    QFETCH(int, readers);
    QFETCH(int, gulp);
    QFETCH(int, maxConnections);
    HttpServerWrapper wrapper;
    HttpServer &server = *wrapper.server();
    constexpr qint64 bound = 4 * 1024 * 1024;
    server.setMaxTotalOutput(bound);
    server.setMaxConnections(maxConnections);
    // A device's tree as the port shares it once rendered, and one made for
    // each request (values since a time), each a buffer of its own.
    const QByteArray large(256 * 1024, 'l');
    constexpr int madeSize = 512 * 1024;
    int made = 0;
    wrapper.addRoute(QStringLiteral("/large"), [&](HttpRequest *, HttpResponse *response) { response->end(large); });
    wrapper.addRoute(QStringLiteral("/small"), [](HttpRequest *, HttpResponse *response) { response->end("ok"); });
    HttpWorkQueue *queue = wrapper.workQueue();
    wrapper.addRoute(QStringLiteral("/made"), [&, queue](HttpRequest *, HttpResponse *response) {
        queue->run(response, [&](HttpResponse *response, HttpWorkQueue::Ticket) {
            ++made;
            response->end(QByteArray(madeSize + made % 4096, 'm'));
        });
    });
    const int port = wrapper.listen(QHostAddress::LocalHost, 0);
    QVERIFY(port > 0);
    // Every write is seen: the most held at any moment.
    qint64 mostHeld = 0;
    QTimer look;
    connect(&look, &QTimer::timeout, &look, [&] { mostHeld = qMax(mostHeld, server.heldOutput()); });
    look.start(1);

    std::atomic<bool> stop{false};
    std::atomic<int> crowd{0};
    std::vector<std::thread> threads;
    const auto joinAll = qScopeGuard([&] {
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
    });
    const quint16 p = quint16(port);
    if (mix == QLatin1String("made")) {
        threads.emplace_back([&] { crowd = nonReadersUntil(p, "/made", 40, 3000, stop); });
    } else if (mix == QLatin1String("pipeline")) {
        // One byte of their answers at first, then nothing.
        threads.emplace_back([&] { crowd = pipelineSlowly(p, "/made", 50, 4096, 4, 1, 600000, stop); });
    } else if (mix == QLatin1String("gulp")) {
        threads.emplace_back([&] { crowd = gulpOnce(p, "/made", 80, stop); });
    } else {
        threads.emplace_back([&] { crowd += holdIdle(p, 60, stop); });
        threads.emplace_back([&] { crowd += nonReadersUntil(p, "/made", 20, 30000, stop); });
        threads.emplace_back([&] { crowd += churn(p, "/small", 8, stop); });
    }
    // The crowd first fills the bound.
    QVERIFY(turnUntil([&] { return server.heldOutput() >= bound || made >= 2 * bound / madeSize; }, 60000));

    std::vector<ReaderSaw> saw(static_cast<size_t>(readers));
    std::atomic<int> readersDone{0};
    std::atomic<bool> readersStop{false};
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            // 64 KiB every 2 s, or gulp bytes every tenth of a second.
            const bool gulps = gulp == 0 && i == 0;
            saw[size_t(i)] = gulps ? readInGulps(p, "/large", large.size(), 0, 64 * 1024, 2000, 2000, 1, readersStop)
                                   : readInGulps(p, "/large", large.size(), 0, gulp > 0 ? gulp : 2048, 100, 100, 1,
                                                 readersStop);
            ++readersDone;
        });
    }
    // An ordinary client on a fresh connection each time, until the readers
    // are done.
    int asked = 0;
    int answered = 0;
    qint64 slowestMs = 0;
    const bool ended = turnUntil(
        [&] {
            if (readersDone < readers && asked < 1000) {
                QElapsedTimer clock;
                clock.start();
                std::atomic<int> got{0};
                std::atomic<bool> done{false};
                std::thread fresh([&] {
                    got = askOnce(p, "/small") ? 1 : 0;
                    done = true;
                });
                turnUntil([&] { return done.load(); }, 11000);
                fresh.join();
                ++asked;
                answered += got;
                slowestMs = qMax(slowestMs, clock.elapsed());
            }
            return readersDone == readers;
        },
        120000);
    readersStop = true;
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    threads.clear();
    QString figures = QStringLiteral("%1 crowd connections, %2 answers made; %3 of %4 fresh requests answered, the "
                                     "slowest in %5 ms; at most %6 bytes held (bound %7)")
                          .arg(crowd.load())
                          .arg(made)
                          .arg(answered)
                          .arg(asked)
                          .arg(slowestMs)
                          .arg(mostHeld)
                          .arg(bound);
    for (const ReaderSaw &one : saw)
        figures += QStringLiteral("; a reader: %1 of %2 whole, closed %3 times").arg(one.whole).arg(one.asked).arg(one.closed);
    qInfo().noquote() << figures;
    QVERIFY2(ended, qPrintable(figures));
    for (const ReaderSaw &one : saw)
        QVERIFY2(one.asked == 1 && one.whole == 1 && one.closed == 0, qPrintable(figures));
    QVERIFY2(answered == asked && asked > 0, qPrintable(figures));
    // Two costly answers being made, the shared one, and a small one for
    // each connection.
    QVERIFY2(mostHeld <= bound + 2 * (madeSize + 4096) + large.size() + maxConnections * 1024, qPrintable(figures));
}

QTEST_MAIN(TestHttpServerPace)
#include "tst_httpserverpace.moc"
