/*
 * Drives a LegacyInterface against a FakeConnector and checks both directions: the lines that
 * requests put on the wire, and the signals or warnings that arriving lines cause. init() has the
 * server listening before the link exists; each test then connects, either through connectLink()
 * or by calling connectToLC() itself. Outgoing traffic is read from m_connector->lines, incoming
 * traffic through signal spies. Each message is one JSON object with "data" and "type", ended by a
 * newline. Two tests replace m_connector halfway to play a connector that went away or one held by
 * another user.
 */
#include "fakeconnector.h"
#include "legacyinterface.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

// The notifier's link to the connector against a local server that speaks
// the connector's side of the wire.
class TestLegacyInterface : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so every row of
    // incomingNotices() gets a fresh server and link.
    void init();
    void cleanup();
    void requestsOnTheWire();
    void requestsAreDroppedWhileUnconnected();
    void incomingNotices_data();
    void incomingNotices();
    void noticesSharingOneReadAndSplitLines();
    void connectorGoneAndMissing();
    void socketOfAnotherUserGetsNothing();

private:
    // Local connections are often made inside connectToServer itself.
    bool connectLink();
    // Declared before m_link, so the link is also destroyed first when members go in reverse
    // order.
    std::unique_ptr<FakeConnector> m_connector;
    std::unique_ptr<LegacyInterface> m_link;
};

void TestLegacyInterface::init()
{
    m_connector = std::make_unique<FakeConnector>();
    QVERIFY(m_connector->listen());
    m_link = std::make_unique<LegacyInterface>();
}

void TestLegacyInterface::cleanup()
{
    // The link goes before its server, so teardown does not look like a lost connection to it.
    m_link.reset();
    m_connector.reset();
}

bool TestLegacyInterface::connectLink()
{
    // The spy has to exist before connectToLC(), or a connection made inside that call would be
    // missed. For the same reason the count is polled: QSignalSpy::wait() would wait for a further
    // emission.
    QSignalSpy connected(m_link.get(), &LegacyInterface::connected);
    m_link->connectToLC();
    return QTest::qWaitFor([&] { return !connected.isEmpty(); }, 5000) && m_connector->waitForClient();
}

void TestLegacyInterface::requestsOnTheWire()
{
    QVERIFY(connectLink());
    // Asking again while connected keeps the one connection.
    m_link->connectToLC();
    // An unwanted second connection gives nothing to wait for, so it gets 50 ms to show up before
    // the count.
    QTest::qWait(50);
    QCOMPARE(m_connector->connectionTimes.size(), 1);

    m_link->requestState();
    m_link->signOut();
    m_link->initLoginSequence(QStringLiteral("s-1"), QStringLiteral("verifier-1"));
    // Three calls make four lines, because requestState() alone sends two, types 4 and 9.
    // signOut() sends type 3 and initLoginSequence() type 7.
    QVERIFY(m_connector->waitForLines(4));
    // The comparison is byte for byte, so the sorted keys, the absence of spaces and the closing
    // newline all count.
    QCOMPARE(m_connector->lines,
             (QList<QByteArray>{"{\"data\":{},\"type\":4}\n", "{\"data\":{},\"type\":9}\n", "{\"data\":{},\"type\":3}\n",
                                "{\"data\":{\"challenge\":\"verifier-1\",\"state\":\"s-1\"},\"type\":7}\n"}));
}

void TestLegacyInterface::requestsAreDroppedWhileUnconnected()
{
    // The link has not been connected yet; these calls have to return without effect, and
    // connecting afterwards must not send them late.
    m_link->requestState();
    m_link->signOut();
    m_link->initLoginSequence(QStringLiteral("s"), QStringLiteral("v"));
    QVERIFY(connectLink());
    QTest::qWait(100);
    // Nothing was kept for later.
    QVERIFY(m_connector->lines.isEmpty());
}

void TestLegacyInterface::incomingNotices_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("signal"); // which signal, or the warning
    // State rows list isConnected, isAuth, isRefreshTokenEmpty, which is not the order in the
    // JSON. The first row has isAuth true and the other two false, so it expects {false, true,
    // false}.
    QTest::addColumn<QVariantList>("arguments");

    QTest::newRow("state") << QByteArray(
        "{\"data\":{\"ZorvexConnector\":{\"isAuth\":true,\"isConnected\":false,\"isRefreshTokenEmpty\":false}},"
        "\"type\":6}\n") << "state" << QVariantList{false, true, false};
    QTest::newRow("state, values as numbers") << QByteArray(
        "{\"data\":{\"ZorvexConnector\":{\"isAuth\":0,\"isConnected\":1,\"isRefreshTokenEmpty\":1}},\"type\":6}\n")
                                              << "state" << QVariantList{true, false, true};
    // All three flags are required. With one missing no state is signalled, and the warning prints
    // the members that did arrive.
    QTest::newRow("state without refresh token flag")
        << QByteArray("{\"data\":{\"ZorvexConnector\":{\"isAuth\":true,\"isConnected\":true}},\"type\":6}\n")
        << "Received invalid state data from legacy. This might be a transmission error. Data: QMap((\"isAuth\", "
           "QVariant(bool, true))(\"isConnected\", QVariant(bool, true)))"
        << QVariantList{};
    QTest::newRow("state without its member") << QByteArray("{\"data\":{},\"type\":6}\n")
                                              << "Received invalid state data from legacy. This might be a "
                                                 "transmission error. Data: QMap()"
                                              << QVariantList{};
    // "isauth" does not stand in for "isAuth", so this counts as a missing flag. The map prints in
    // key order, where capitals sort before small letters, which puts "isauth" last.
    QTest::newRow("keys are case-sensitive") << QByteArray(
        "{\"data\":{\"ZorvexConnector\":{\"isauth\":true,\"isConnected\":true,\"isRefreshTokenEmpty\":true}},"
        "\"type\":6}\n") << "Received invalid state data from legacy. This might be a transmission error. Data: "
                            "QMap((\"isConnected\", QVariant(bool, true))(\"isRefreshTokenEmpty\", QVariant(bool, "
                            "true))(\"isauth\", QVariant(bool, true)))"
                         << QVariantList{};
    QTest::newRow("worst thing state") << QByteArray("{\"data\":{\"state\":\"yellow\"},\"type\":10}\n") << "thing"
                                       << QVariantList{QStringLiteral("yellow")};
    // A missing state is no error here: it is signalled as "none", without a warning.
    QTest::newRow("worst thing state, empty") << QByteArray("{\"data\":{},\"type\":10}\n") << "thing"
                                              << QVariantList{QStringLiteral("none")};
    // A confirmation's arguments, then the loopback port it names (0: none).
    QTest::newRow("confirmation") << QByteArray("{\"data\":{\"challenge\":\"v\",\"state\":\"s\"},\"type\":8}\n")
                                  << "confirm" << QVariantList{QStringLiteral("s"), QStringLiteral("v"), 0};
    // The challenge may be absent; the confirmation still arrives, with an empty string in its
    // place.
    QTest::newRow("confirmation without challenge") << QByteArray("{\"data\":{\"state\":\"s\"},\"type\":8}\n")
                                                    << "confirm" << QVariantList{QStringLiteral("s"), QString(), 0};
    QTest::newRow("confirmation naming the port")
        << QByteArray("{\"data\":{\"challenge\":\"v\",\"port\":41234,\"state\":\"s\"},\"type\":8}\n") << "confirm"
        << QVariantList{QStringLiteral("s"), QStringLiteral("v"), 41234};
    // 70000 is above 65535, the highest port, so it is reported as 0, just as if no port had been
    // named. The rest of the confirmation is still delivered.
    QTest::newRow("confirmation naming no valid port")
        << QByteArray("{\"data\":{\"challenge\":\"v\",\"port\":70000,\"state\":\"s\"},\"type\":8}\n") << "confirm"
        << QVariantList{QStringLiteral("s"), QStringLiteral("v"), 0};
    QTest::newRow("not a notice") << QByteArray("hello\n")
                                  << "Received unhandled notice from legacy. This might be a transmission error. "
                                     "Data: INVALID:{}"
                                  << QVariantList{};
    // The type is known, as its name in the warning shows, but this link does not act on it.
    QTest::newRow("type the notifier does not handle")
        << QByteArray("{\"data\":{},\"type\":2}\n")
        << "Received unhandled notice from legacy. This might be a transmission error. Data: REQUEST_SHUTDOWN:{}"
        << QVariantList{};
}

void TestLegacyInterface::incomingNotices()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, signal);
    QFETCH(QVariantList, arguments);

    QVERIFY(connectLink());
    QSignalSpy state(m_link.get(), &LegacyInterface::cloudConnectionStateChanged);
    QSignalSpy thing(m_link.get(), &LegacyInterface::worstThingStateChanged);
    QSignalSpy confirm(m_link.get(), &LegacyInterface::loginRequestConfirmed);
    QSignalSpy port(m_link.get(), &LegacyInterface::loopbackPortConfirmed);
    // Anything but the three short names is the full warning text. ignoreMessage() then matches it
    // exactly, and fails the row if the warning never comes.
    const bool warning = !QStringList{"state", "thing", "confirm"}.contains(signal);
    if (warning)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(signal));
    m_connector->write(line);
    // A marker notice behind it shows that reading went on.
    m_connector->write("{\"data\":{\"state\":\"marker\"},\"type\":10}\n");
    // Notices are handled in order, so once the marker is the last one seen, the row's own line
    // has been dealt with and the counts below are final.
    QTRY_VERIFY(!thing.isEmpty() && thing.last().at(0).toString() == QLatin1String("marker"));

    QCOMPARE(state.size(), signal == QLatin1String("state") ? 1 : 0);
    // The marker is itself a worst thing notice: one signal is the baseline, and a "thing" row
    // makes two, its own being the first.
    QCOMPARE(thing.size(), signal == QLatin1String("thing") ? 2 : 1);
    QCOMPARE(confirm.size(), signal == QLatin1String("confirm") ? 1 : 0);
    if (signal == QLatin1String("state")) {
        const auto auth = state.first().at(0).value<LegacyInterface::AuthState>();
        QCOMPARE((QVariantList{auth.isConnected, auth.isAuth, auth.isRefreshTokenEmpty}), arguments);
    } else if (signal == QLatin1String("thing")) {
        QCOMPARE(thing.first(), arguments);
    } else if (signal == QLatin1String("confirm")) {
        // Every confirmation comes with exactly one port signal, even when no port was named.
        QCOMPARE(port.size(), 1);
        // The port is appended to the confirmation's arguments: ("s", "v") and (41234) become
        // {"s", "v", 41234}.
        QCOMPARE(confirm.first() + port.first(), arguments);
    }
}

void TestLegacyInterface::noticesSharingOneReadAndSplitLines()
{
    QVERIFY(connectLink());
    QSignalSpy thing(m_link.get(), &LegacyInterface::worstThingStateChanged);
    m_connector->write("{\"data\":{\"state\":\"red\"},\"type\":10}\n{\"data\":{\"state\":\"green\"},\"type\":10}\n");
    QTRY_COMPARE(thing.size(), 2);
    QCOMPARE(thing.at(0).at(0).toString(), QStringLiteral("red"));
    QCOMPARE(thing.at(1).at(0).toString(), QStringLiteral("green"));

    // Each piece of a line that arrives in two writes is read on its own.
    static int unhandled;
    // A message handler is a plain function pointer, so its lambda cannot capture; what it needs
    // has to be static.
    static QtMessageHandler previous;
    unhandled = 0;
    // Messages are passed on to the previous handler, since that is Qt Test's own and
    // ignoreMessage() depends on seeing them.
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        unhandled += text.startsWith(QLatin1String("Received unhandled notice from legacy")) ? 1 : 0;
        previous(type, context, text);
    });
    // A failing check returns from the function at once; the guard puts the old handler back in
    // that case too.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Received unhandled notice from legacy.*INVALID"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Received unhandled notice from legacy.*INVALID"));
    m_connector->write("{\"data\":{\"state\":");
    // The first piece must have been read before the second is written. Otherwise both could
    // arrive together and form one valid line.
    QTRY_COMPARE(unhandled, 1);
    m_connector->write("\"gray\"},\"type\":10}\n");
    QTRY_COMPARE(unhandled, 2);
    // Still only red and green: neither piece was taken for a notice.
    QCOMPARE(thing.size(), 2);
}

void TestLegacyInterface::connectorGoneAndMissing()
{
    QSignalSpy connected(m_link.get(), &LegacyInterface::connected);
    QSignalSpy disconnected(m_link.get(), &LegacyInterface::disconnected);
    QSignalSpy errors(m_link.get(), &LegacyInterface::errorOccured);
    m_link->connectToLC();
    QTRY_COMPARE(connected.size(), 1);
    QVERIFY(m_connector->waitForClient());

    // The connector closes the link: reported, and requests are dropped.
    m_connector->stop();
    // Either signal will do as the report of the closed link.
    QTRY_VERIFY(!disconnected.isEmpty() || !errors.isEmpty());
    // The socket's error is handled queued and comes before its disconnection:
    // let it report the close before the errors of the next attempt count.
    QCoreApplication::sendPostedEvents(m_link.get());
    m_link->signOut();

    // Nobody listens: a silent error, no reconnection of its own.
    errors.clear();
    m_link->connectToLC();
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).value<QLocalSocket::LocalSocketError>(), QLocalSocket::ServerNotFoundError);
    // Time for an unwanted retry to show itself, as a second error or a second connection.
    QTest::qWait(300);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(connected.size(), 1);

    // Once the connector is back, the next attempt gets through.
    m_connector = std::make_unique<FakeConnector>();
    QVERIFY(m_connector->listen());
    m_link->connectToLC();
    QTRY_COMPARE(connected.size(), 2);
    m_link->requestState();
    QVERIFY(m_connector->waitForLines(2));
}

void TestLegacyInterface::socketOfAnotherUserGetsNothing()
{
    // Another local user's server at the connector's name.
    m_connector = std::make_unique<FakeConnector>();
    // The server now belongs to a different user id, the 65534 that the warning below names.
    QVERIFY(m_connector->listenAsUser(TestSupport::OtherUser));
    QSignalSpy connected(m_link.get(), &LegacyInterface::connected);
    QSignalSpy disconnected(m_link.get(), &LegacyInterface::disconnected);
    QSignalSpy errors(m_link.get(), &LegacyInterface::errorOccured);
    // This asks for the warning once over the three attempts; a repeat would be printed but would
    // not fail the test.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("/ZorvexConnector is held by user 65534, neither the "
                                                          "service's user nor this one; nothing is sent to it\\.$"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_link->connectToLC();
        // One error per attempt, so the count goes 1, 2, 3.
        QTRY_COMPARE(errors.size(), attempt + 1);
        QCOMPARE(errors.last().at(0).value<QLocalSocket::LocalSocketError>(), QLocalSocket::ConnectionRefusedError);
        // The requests, the sign-in sequence above all, go nowhere.
        m_link->requestState();
        m_link->initLoginSequence(QStringLiteral("s-1"), QStringLiteral("verifier-1"));
    }
    // All three attempts did reach the server. The refusal therefore comes from the link after the
    // socket opened, and connected() must stay silent although a connection existed.
    QTRY_COMPARE(m_connector->connectionTimes.size(), 3);
    QTest::qWait(100);
    QVERIFY(m_connector->lines.isEmpty());
    QVERIFY(connected.isEmpty());
    QVERIFY(disconnected.isEmpty());

    // The service's own server at the name is used at the next attempt.
    m_connector = std::make_unique<FakeConnector>();
    QVERIFY(m_connector->listen());
    m_link->connectToLC();
    QTRY_COMPARE(connected.size(), 1);
    m_link->initLoginSequence(QStringLiteral("s-2"), QStringLiteral("verifier-2"));
    QVERIFY(m_connector->waitForLines(1));
    // The first line carries verifier-2, so nothing from the refused attempts was kept and sent
    // later.
    QCOMPARE(m_connector->lines.first(),
             QByteArray("{\"data\":{\"challenge\":\"verifier-2\",\"state\":\"s-2\"},\"type\":7}\n"));
}

QTEST_MAIN(TestLegacyInterface)
#include "tst_legacyinterface.moc"
