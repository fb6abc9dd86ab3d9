/*
 * Checks that limits put on network replies (size, total time, content encoding) end them for the
 * right reason. A small loopback server, HttpPeer, plays the remote side in the test's own thread,
 * so its answers go out only while the event loop turns, as it does inside QSignalSpy::wait. The
 * tests that send a request pick a mode, build the request through BoundedReply, put the limit on
 * the reply before the loop turns, and then read the verdict from the reply. The last test looks
 * at the request alone.
 */
#include "boundedreply.h"
#include "gzipsample.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

// An HTTP peer on loopback that answers every request in one of a few ways
// a slow or hostile server would.
class HttpPeer : public QObject
{
    Q_OBJECT
public:
    // The two oversized modes differ in when the excess can be known: from Content-Length in the
    // head, or only by counting what arrives.
    enum class Mode { Small, Trickle, AnnouncedTooLarge, ChunkedTooLarge, Gzip, NamedIdentity };

    explicit HttpPeer(Mode mode) : m_mode(mode)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &HttpPeer::accept);
        // With no port given the system picks one; url() reads it back, so it is of use only after
        // this call.
        QVERIFY(m_server.listen(QHostAddress::LocalHost));
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(m_server.serverPort())); }
    // The head of the last request.
    QByteArray head;
    // The body of a gzip answer.
    QByteArray gzipBody;

private:
    void accept()
    {
        // One newConnection signal may stand for several waiting connections, so all of them are
        // taken.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The state is kept on the socket because a head may come in pieces: if the first
                // read ends before the blank line, nothing is answered until a later read
                // completes it. The "answered" property keeps further input from drawing a second
                // answer.
                const QByteArray received = socket->property("received").toByteArray() + socket->readAll();
                socket->setProperty("received", received);
                if (received.contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                    socket->setProperty("answered", true);
                    head = received;
                    answer(socket);
                }
            });
        }
    }

    void answer(QTcpSocket *socket)
    {
        switch (m_mode) {
        case Mode::Small:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
            break;
        case Mode::Trickle: {
            // A byte every 20 ms keeps any transfer time-out from firing.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n");
            // Owned by the socket, so the writing stops when the socket goes. At 20 ms a byte the
            // announced 10000 bytes would take 200 s, far longer than the 30 s the test waits.
            auto *timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
            timer->start(20);
            break;
        }
        case Mode::AnnouncedTooLarge:
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
            // Only 100 bytes follow the announcement of 1000000, so a cap of 16 KiB can be
            // exceeded by the announced length alone.
            socket->write(QByteArray(100, 'x'));
            break;
        case Mode::ChunkedTooLarge:
            socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Chunk sizes are hexadecimal: 400 is 1024 bytes, so 64 chunks carry 65536 bytes, four
            // times the 16 KiB cap. No closing chunk of size 0 is sent, so the body never ends by
            // itself.
            for (int i = 0; i < 64; ++i)
                socket->write("400\r\n" + QByteArray(0x400, 'x') + "\r\n");
            break;
        case Mode::Gzip:
            // Sent whatever the request asked for, as a hostile server would.
            socket->write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
                          + QByteArray::number(gzipBody.size()) + "\r\nConnection: close\r\n\r\n" + gzipBody);
            break;
        // Identity means that no coding was applied, so naming it must not count as an unasked
        // encoding; the test expects a normal answer.
        case Mode::NamedIdentity:
            socket->write("HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 5\r\n"
                          "Connection: close\r\n\r\nhello");
            break;
        }
    }

    Mode m_mode;
    QTcpServer m_server;
};

class TestBoundedReply : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void bounds_data();
    void bounds();
    void compressedAnswerIsRefusedUninflated_data();
    void compressedAnswerIsRefusedUninflated();
    void deletedReplyTakesItsDeadlineAlong();
    void requestFollowsNoRedirect();
};

void TestBoundedReply::bounds_data()
{
    QTest::addColumn<HttpPeer::Mode>("mode");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<bool>("tooLarge");
    QTest::addColumn<bool>("tooSlow");

    // Only the trickle is meant to meet its deadline; the others get one that
    // a loaded machine cannot reach.
    QTest::newRow("small answer") << HttpPeer::Mode::Small << 20000 << false << false;
    // In 400 ms only about 20 bytes can come, far below the size cap, so time is the only limit
    // this row can meet.
    QTest::newRow("trickle") << HttpPeer::Mode::Trickle << 400 << false << true;
    QTest::newRow("announced too large") << HttpPeer::Mode::AnnouncedTooLarge << 20000 << true << false;
    QTest::newRow("chunked too large") << HttpPeer::Mode::ChunkedTooLarge << 20000 << true << false;
    QTest::newRow("identity named") << HttpPeer::Mode::NamedIdentity << 20000 << false << false;
}

void TestBoundedReply::bounds()
{
    QFETCH(HttpPeer::Mode, mode);
    QFETCH(int, deadlineMs);
    QFETCH(bool, tooLarge);
    QFETCH(bool, tooSlow);

    HttpPeer peer(mode);
    QNetworkAccessManager manager;
    // The transfer time-out alone would never end the trickle.
    QNetworkReply *reply = manager.get(BoundedReply::request(peer.url(), 5000));
    // The limits and the spy are both in place before the event loop turns, so neither misses what
    // it delivers.
    BoundedReply::bound(reply, 16 * 1024, deadlineMs);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);

    QCOMPARE(BoundedReply::tooLarge(reply), tooLarge);
    QCOMPARE(BoundedReply::tooSlow(reply), tooSlow);
    // A reason must be given exactly when one of the two limits struck.
    QCOMPARE(BoundedReply::limitReason(reply).isEmpty(), !tooLarge && !tooSlow);
    if (tooLarge || tooSlow) {
        // This is the error abort() leaves. It does not tell size from time, which is why the
        // flags are compared first.
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    } else {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(BoundedReply::httpStatus(reply), 200);
        QCOMPARE(reply->readAll(), QByteArray("hello"));
    }
    if (tooSlow)
        QVERIFY2(clock.elapsed() < 5000, "the deadline, not the transfer time-out, ends the request");
    // The transfer time-out (5 s) would end the trickle neither: a byte comes every 20 ms.
    delete reply;
}

void TestBoundedReply::compressedAnswerIsRefusedUninflated_data()
{
    QTest::addColumn<int>("inflated");
    // Inflated size over wire size: 262144 / 15 is about 17476 bytes and 1048576 / 35 about 29959,
    // both below the cap of 65536, while the inflated texts are 4 and 16 times the cap.
    QTest::addColumn<int>("ratio");
    // Under the cap on the wire, far over it inflated.
    QTest::newRow("gzip 15:1") << 256 * 1024 << 15;
    QTest::newRow("gzip 35:1") << 1024 * 1024 << 35;
}

void TestBoundedReply::compressedAnswerIsRefusedUninflated()
{
    QFETCH(int, inflated);
    QFETCH(int, ratio);
    constexpr qint64 Cap = 64 * 1024;

    HttpPeer peer(HttpPeer::Mode::Gzip);
    peer.gzipBody = GzipSample::gzip(GzipSample::text(inflated, ratio));
    // The sample meets its ratio only roughly, within a quarter either way: 262144 bytes at 15:1
    // may take between about 13107 and 21845 bytes. Outside that range, or at the cap, the test
    // would not check what its row says.
    const qint64 wire = peer.gzipBody.size();
    // The sample is what it claims.
    QVERIFY2(wire < Cap && wire * ratio > inflated * 3 / 4 && wire * ratio < inflated * 5 / 4,
             QByteArray::number(wire).constData());
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(BoundedReply::request(peer.url(), 5000));
    BoundedReply::bound(reply, Cap, 20000);
    qint64 mostReceived = 0;
    connect(reply, &QNetworkReply::downloadProgress, reply, [&mostReceived](qint64 received, qint64) {
        // Keeps the peak, so that a smaller figure reported later cannot hide it.
        mostReceived = qMax(mostReceived, received);
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));

    // Header names are case-insensitive, hence toLower(). The line breaks on both sides demand the
    // whole line: a value such as "identity, gzip" would not match.
    QVERIFY2(peer.head.toLower().contains("\r\naccept-encoding: identity\r\n"), peer.head.constData());

    QVERIFY(BoundedReply::unaskedEncoding(reply));
    // The answer is refused for its encoding, not its size: on the wire it stays under the cap.
    QVERIFY(!BoundedReply::tooLarge(reply));
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(BoundedReply::limitReason(reply), QStringLiteral("answer in content encoding gzip, which was not asked for"));
    // Nothing was inflated: never more arrived than the wire carried.
    QVERIFY2(mostReceived <= wire, QByteArray::number(mostReceived).constData());
    QCOMPARE(reply->bytesAvailable(), 0);
    delete reply;
}

void TestBoundedReply::deletedReplyTakesItsDeadlineAlong()
{
    HttpPeer peer(HttpPeer::Mode::Trickle);
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(BoundedReply::request(peer.url(), 5000));
    BoundedReply::limitTime(reply, 50);
    // Looked up by object name among the reply's children, so the name is part of what this test
    // relies on.
    auto *deadline = reply->findChild<QTimer *>(QStringLiteral("zvxDeadline"));
    QVERIFY(deadline);
    // No event loop turns in this slot, so the 50 ms deadline cannot fire before the check,
    // however slow the machine is.
    QVERIFY(deadline->isActive());
    // The timer itself must not be touched once the reply is deleted, so its end is seen through
    // the spy. A count of 1 directly after the delete shows that the deadline did not outlive the
    // reply.
    QSignalSpy gone(deadline, &QObject::destroyed);
    reply->abort();
    delete reply;
    QCOMPARE(gone.count(), 1);
}

void TestBoundedReply::requestFollowsNoRedirect()
{
    const QNetworkRequest request = BoundedReply::request(QUrl(QStringLiteral("http://127.0.0.1/")), 1234);
    QCOMPARE(request.transferTimeout(), 1234);
    QCOMPARE(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
             int(QNetworkRequest::ManualRedirectPolicy));
    // With this header set by hand, Qt leaves decompression to the caller, so a compressed body is
    // not inflated behind the size limit.
    QCOMPARE(request.rawHeader("Accept-Encoding"), QByteArray("identity"));
}

// A QCoreApplication is enough for the sockets, timers and event loop used here; no display is
// needed.
QTEST_GUILESS_MAIN(TestBoundedReply)
#include "tst_boundedreply.moc"
