/*
 * Tests PavexManager by handing discoveries and get answers to its private part and watching the
 * signals, log lines and records that result. Discoveries are judged per hardware address against
 * a time window and a request round: a further answer within both points to a second device with
 * the same address. Get answers are merged into one record per serial and can confirm a pending
 * network configuration. The time for the window comes from a field of the test, so the tests move
 * it forward without waiting.
 */
#include "logburstclock.h"
#include "pavexmanager.h"
#include "pavexmanager_p.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>

namespace {
const QString Mac = QStringLiteral("00:11:22:33:44:55");

PavexInformation discovery(const QString &mac = Mac)
{
    PavexInformation info;
    info.hardwareAddress = mac;
    return info;
}

// The hardware address and the ip are the same for every answer made here; what varies is the
// serial and the values.
PavexInformation getAnswer(const QString &sn, const QVariantMap &values = {})
{
    PavexInformation info;
    info.hardwareAddress = Mac;
    info.ipAddress = QStringLiteral("192.0.2.2");
    info.sn = sn;
    info.additionalValues = values;
    return info;
}
} // namespace

// The manager's decisions without a network: the peer is never started here.
class TestPavexManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void defaultHardwareAddressIsIgnored();
    void repeatWindow();
    void newRequestOpensANewRound();
    void repeatedAnswersSignalOncePerInterval();
    void repeatsHandedTogether_data();
    void repeatsHandedTogether();
    void startWithExtremeIntervals();
    void oneMergedRecordPerSerial();
    void applyNetworkConfigChecks_data();
    void applyNetworkConfigChecks();
    void confirmationNeedsTheRequestedValues();

private:
    std::unique_ptr<PavexManager> manager;
    // Fetched anew in init(), because each test gets a manager of its own and the pointer into the
    // previous one is of no use after that.
    PavexManagerPrivate *d = nullptr;
    QDateTime now;
};

void TestPavexManager::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("The peer's thread only runs inside a network namespace of the test's own");
    qputenv("ZVX_DISABLE_PAVEX_TIMEMULTIPLEXING", "1");
}

void TestPavexManager::init()
{
    manager = std::make_unique<PavexManager>();
    d = manager->privatePart();
    now = QDateTime(QDate(2026, 1, 1), QTime(12, 0, 0), Qt::UTC);
    // The lambda reads the field at every call, so a test moves time by assigning to now. It holds
    // the test object, which outlives the manager because the manager is its member.
    d->clock = [this] { return now; };
    d->repeatFilterLength = 19; // as start(20, 30) sets it, without starting the peer
}

void TestPavexManager::defaultHardwareAddressIsIgnored()
{
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Ignoring device with default hardware address"));
    // No deadline is noted for the address, so an ignored device cannot be taken for a second one
    // later on.
    d->onDiscovered(discovery("02:4b:6d:00:02:00"));
    QVERIFY(d->responseDeadlines.isEmpty());
    PavexInformation get = getAnswer("S");
    // The same address in capitals: the comparison has to disregard case. Neither a signal nor a
    // record may result from the get answer.
    get.hardwareAddress = "02:4B:6D:00:02:00";
    d->onGet(get);
    QCOMPARE(received.count(), 0);
    QVERIFY(manager->devices().isEmpty());
}

void TestPavexManager::repeatWindow()
{
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    // Opens a window of 19 s for this address. The answers 5 s and 15 s later fall into it, and
    // each gives a warning and a signal.
    d->onDiscovered(discovery());
    now = now.addSecs(5);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    d->onDiscovered(discovery());
    now = now.addSecs(10);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    d->onDiscovered(discovery());
    QCOMPARE(legacies.count(), 2);
    // 5 + 10 + 4 = 19, so this answer comes exactly at the end of the window, which no longer
    // belongs to it. The two repeats have not extended the window. The answer counts as a fresh
    // one and opens the next 19 s.
    now = now.addSecs(4); // 19 s after the first
    d->onDiscovered(discovery());
    QCOMPARE(legacies.count(), 2);
    QCOMPARE(d->responseDeadlines.value(Mac).until, now.addSecs(19));
}

void TestPavexManager::newRequestOpensANewRound()
{
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    d->onDiscovered(discovery());
    // Our next discovery request went out sooner than the window (a slot begin).
    ++d->discoveryRound;
    now = now.addSecs(3);
    d->onDiscovered(discovery());
    QCOMPARE(legacies.count(), 0);
}

// A host that repeats the same answer as fast as it can: one signal per
// interval, not one per datagram, and the lines of one window of the log's
// limit, not one per datagram.
void TestPavexManager::repeatedAnswersSignalOncePerInterval()
{
    const LogBurstClock logClock; // one window of lines for the whole test
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    d->onDiscovered(discovery());
    // One ignoreMessage covers one line, so it is registered as often as the log lets the line
    // through. A further line is not covered and fails the test through failOnWarning.
    for (int i = 0; i < Logger::WarningBurst; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval"));
    QTest::failOnWarning(QRegularExpression("filtered out"));
    const auto repeat = [this](int times) {
        for (int i = 0; i < times; ++i)
            d->onDiscovered(discovery());
    };
    // A hundred repeats at the same moment give one signal.
    repeat(100);
    QCOMPARE(legacies.count(), 1);
    // One second before the interval is over the repeats still give no signal; at the full
    // interval the next one comes. The interval is counted from the signal, as time has stood
    // still until here.
    now = now.addSecs(PavexManagerPrivate::MultipleLegaciesSignalIntervalSecs - 1);
    repeat(10);
    QCOMPARE(legacies.count(), 1);
    now = now.addSecs(1);
    repeat(10);
    QCOMPARE(legacies.count(), 2);
}

void TestPavexManager::repeatsHandedTogether_data()
{
    QTest::addColumn<qint64>("window");
    QTest::addColumn<QList<int>>("handed"); // 0: one answer, n: n repeats
    QTest::addColumn<int>("roundBefore");   // our request went out before the nth handed
    QTest::addColumn<QString>("line");      // empty: no second device
    // Four repeats follow an answer that has opened the window, so four are filtered out and the
    // line counts 4.
    QTest::newRow("an answer and its repeats") << qint64(19) << QList<int>{0, 4} << -1 << "received (4 answers).";
    // Nothing came before these three, so the first of them is taken as the device's answer and
    // two remain as repeats.
    QTest::newRow("repeats alone: the first is the device") << qint64(19) << QList<int>{3} << -1
                                                            << "received (2 answers).";
    // A single repeat is logged without a count.
    QTest::newRow("one repeat") << qint64(19) << QList<int>{0, 1} << -1 << "received.";
    // The second answer is the first of the new round and is not filtered; the four repeats after
    // it are.
    QTest::newRow("repeats in a new round") << qint64(19) << QList<int>{0, 0, 4} << 1 << "received (4 answers).";
    QTest::newRow("answer in a new round") << qint64(19) << QList<int>{0, 0} << 1 << QString();
    // With a window of 0 there is no time in which an answer could be a repeat, so nothing is
    // filtered or signalled.
    QTest::newRow("no repeat window") << qint64(0) << QList<int>{0, 4} << -1 << QString();
}

// The peer hands the repeats of an answer that waited for the main thread
// with their count: the same decisions as for one answer after the other,
// one line for them all.
void TestPavexManager::repeatsHandedTogether()
{
    QFETCH(qint64, window);
    QFETCH(QList<int>, handed);
    QFETCH(int, roundBefore);
    QFETCH(QString, line);
    d->repeatFilterLength = window;
    QSignalSpy legacies(manager.get(), &PavexManager::multipleLegaciesDetected);
    // The parentheses and the dot of the expected line would act as pattern characters if they
    // were not escaped. The $ ties the pattern to the end of the message, so text after the
    // expected line is not accepted.
    if (!line.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("filtered out due to very short time interval between "
                                                              "responses "
                                                              + QRegularExpression::escape(line) + "$"));
    QTest::failOnWarning(QRegularExpression("filtered out"));
    for (int i = 0; i < handed.size(); ++i) {
        // Compared with the index in handed, so 1 raises the round before the second entry; -1
        // matches no entry.
        if (i == roundBefore)
            ++d->discoveryRound;
        now = now.addSecs(1);
        if (handed.at(i) == 0)
            d->onDiscovered(discovery());
        else
            d->onDiscoveryRepeated(discovery(), handed.at(i));
    }
    QCOMPARE(legacies.count(), line.isEmpty() ? 0 : 1);
    // The entry for the address has to carry the current round, or the next answer in this round
    // would not be recognized as a repeat.
    QCOMPARE(d->responseDeadlines.value(Mac).discoveryRound, d->discoveryRound);
}

void TestPavexManager::startWithExtremeIntervals()
{
    // Out-of-range settings: the repeat filter and the confirmation time limit
    // stay usable instead of wrapping around.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too long"));
    // In milliseconds 3000000 s would be 3000000000, more than the 2147483647 that a 32-bit int
    // can hold. The filter is one second shorter than the first interval, hence 2999999.
    manager->start(3000000, 3000000);
    QCOMPARE(d->repeatFilterLength, qint64(2999999));
    QVERIFY(d->confirmationTimeoutMs >= 60000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too short"));
    // Subtracting one from the smallest int would overflow. The filter has to end up at 0, which
    // means no window, and the time limit must keep at least a minute.
    manager->start(std::numeric_limits<int>::min(), std::numeric_limits<int>::min());
    QCOMPARE(d->repeatFilterLength, qint64(0));
    QVERIFY(d->confirmationTimeoutMs >= 60000);
    // Unlike the other tests this one calls start(), so it also stops the manager before init()
    // replaces it.
    manager->stop();
}

void TestPavexManager::oneMergedRecordPerSerial()
{
    QSignalSpy received(manager.get(), &PavexManager::deviceInformationReceived);
    const PavexInformation answer = getAnswer("S1", {{"addr1", "192.0.2.2"}, {"location", "Lab"}});
    // Registered once for two equal answers: the info line belongs to the first, while the signal
    // comes for both.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Received a changed Get response"));
    d->onGet(answer);
    d->onGet(answer); // unchanged: reported, no info line
    QCOMPARE(received.count(), 2);
    QCOMPARE(received.at(1).first().value<PavexInformation>().description, QString());
    QCOMPARE(received.at(1).first().value<PavexInformation>().additionalValue("location"), QString("Lab"));

    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Received a changed Get response"));
    // An empty serial is a key like any other, so this answer gets a record of its own next to S1
    // and is not merged into it.
    d->onGet(getAnswer("", {{"x", "1"}}));
    QCOMPARE(manager->devices().keys(), (QStringList{"", "S1"}));

    // With the record gone there is nothing to compare with, so the same answer counts as changed
    // again and brings its info line back.
    manager->removeDevice("S1");
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Received a changed Get response"));
    d->onGet(answer);
    // Two signals for the equal answers, one for the empty serial and one after the removal.
    QCOMPARE(received.count(), 4);
}

void TestPavexManager::applyNetworkConfigChecks_data()
{
    QTest::addColumn<QVariantMap>("conf");
    // A configuration may fail, may become pending, or may do neither if it holds nothing to send.
    // The last column is the dhcp text that the device is expected to show.
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("dhcp");
    QTest::newRow("no mac") << QVariantMap{{"dhcp", "true"}} << true << false << QString();
    // addr1 is empty and other is not a setting that is sent, so nothing remains after the mac.
    // This is not a failure.
    QTest::newRow("nothing to send") << QVariantMap{{"mac", Mac}, {"addr1", ""}, {"other", "x"}} << false << false
                                     << QString();
    QTest::newRow("dhcp True") << QVariantMap{{"mac", Mac}, {"dhcp", "True"}} << false << true << "on";
    QTest::newRow("dhcp 1") << QVariantMap{{"mac", Mac}, {"dhcp", "1"}} << false << true << "on";
    QTest::newRow("dhcp false") << QVariantMap{{"mac", Mac}, {"dhcp", "false"}} << false << true << "off";
    // This spelling is not accepted, and the whole configuration is refused instead of going out
    // without dhcp.
    QTest::newRow("dhcp yes") << QVariantMap{{"mac", Mac}, {"dhcp", "yes"}} << true << false << QString();
    // The line break would turn one value into two lines, the second being REF=x.
    QTest::newRow("gateway injection") << QVariantMap{{"mac", Mac}, {"gateway", "1.2.3.4\nREF=x"}} << true << false
                                       << QString();
}

void TestPavexManager::applyNetworkConfigChecks()
{
    QFETCH(QVariantMap, conf);
    QFETCH(bool, fails);
    QFETCH(bool, pending);
    QFETCH(QString, dhcp);
    QSignalSpy failed(manager.get(), &PavexManager::networkConfigApplicationFailed);
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    QSignalSpy sent(manager.get(), &PavexManager::networkConfigSent);
    if (fails)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot apply network configuration"));
    manager->applyNetworkConfig(conf);
    QCOMPARE(failed.count(), fails ? 1 : 0);
    if (fails)
        QCOMPARE(failed.first().first().value<QObject *>(), nullptr);
    QCOMPARE(applied.count(), 0); // never before the device shows the values
    QCOMPARE(d->pending.size(), size_t(pending ? 1 : 0));
    QCOMPARE(sent.count(), pending ? 1 : 0); // only what went to the peer
    // The accepted spellings are stored in the form used on the wire, so True and 1 both appear as
    // on.
    if (pending)
        QCOMPARE(d->pending.front().expected.value("dhcp"), dhcp);
}

void TestPavexManager::confirmationNeedsTheRequestedValues()
{
    QSignalSpy applied(manager.get(), &PavexManager::networkConfigApplied);
    manager->applyNetworkConfig({{"mac", Mac}, {"addr1", "192.0.2.7"}, {"mask1", "255.255.0.0"}, {"dhcp", "false"}});
    QCOMPARE(d->pending.size(), size_t(1));

    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Received a changed Get response"));
    // The mask and dhcp are as requested, but the address is still the old one. One differing
    // value is enough to keep the request pending.
    d->onGet(getAnswer("S1", {{"addr1", "192.0.2.2"}, {"mask1", "255.255.0.0"}, {"dhcp", "off"}}));
    QCOMPARE(applied.count(), 0);

    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("Received a changed Get response"));
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("confirmed by device"));
    // Now the address matches too. dhcp was requested as false and is shown as 0, which has to
    // count as the same setting as off.
    PavexInformation shown = getAnswer("S1", {{"addr1", "192.0.2.7"}, {"mask1", "255.255.0.0"}, {"dhcp", "0"}});
    // The request was made with Mac as written above. The answer has to find it although its
    // hardware address is in capitals.
    shown.hardwareAddress = Mac.toUpper();
    d->onGet(shown);
    QCOMPARE(applied.count(), 1);
    // A confirmed request is removed, so that a later answer cannot confirm it again.
    QVERIFY(d->pending.empty());
}

QTEST_GUILESS_MAIN(TestPavexManager)
#include "tst_pavexmanager.moc"
