/*
 * Exercises PropertyReaderWorker without a device: lookup of cached records, acceptance of
 * configurations, polling intervals, text filtering and the failure path for unusable serials.
 * QtTest runs each private slot as a test and pairs a slot with the one of the same name ending in
 * "_data", running it once per row. Every test function builds its own worker, so no state passes
 * between tests or rows. Signal spies and expected log messages make the worker's reactions
 * visible alongside its getters.
 */
#include "propertyreaderharness.h"

#include <QtTest>

namespace {

QVariantMap record(const QString &name, int number, const QVariant &value = {})
{
    // An invalid QVariant leaves the "value" key out altogether, so a record without a reading
    // differs from one holding 0 or an empty string.
    QVariantMap r{{"name", name}, {"number", number}, {"meta", "d-r--"}, {"type", "int32"}};
    if (value.isValid())
        r.insert("value", value);
    return r;
}

QString filtered(PropertyReaderWorker &worker, const QString &text)
{
    QString result;
    // The call goes by name through the meta-object system, so the name and argument types must
    // match the worker's declaration or the result stays empty. The direct connection runs it in
    // this thread, which fills the result before the return.
    QMetaObject::invokeMethod(&worker, "filterPrintableAscii", Qt::DirectConnection, Q_RETURN_ARG(QString, result),
                              Q_ARG(QString, text));
    return result;
}

} // namespace

class TestPropertyReaderWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cachedRecordsAreKeyedByLowerCaseName();
    void setConfigAcceptsOnlyUsableConfigurations();
    void updateIntervals_data();
    void updateIntervals();
    void filterPrintableAscii_data();
    void filterPrintableAscii();
    void invalidSerialEndsInConnectionError_data();
    void invalidSerialEndsInConnectionError();
};

void TestPropertyReaderWorker::cachedRecordsAreKeyedByLowerCaseName()
{
    // "Alarm" and "ALARM" share one lower-case key and the later record wins: three records give
    // two entries, and "aLaRm" finds number 11, not 10.
    PropertyReaderWorker worker({record("Alarm", 10, 1), record("ALARM", 11, 2), record("version", 3, 7)});
    QCOMPARE(worker.state(), Types::Connecting);
    QCOMPARE(worker.propertyList().size(), 2);
    QVERIFY(worker.hasProperty("alarm"));
    QVERIFY(worker.hasProperty("Version"));
    QCOMPARE(worker.property("aLaRm").value("number").toInt(), 11);
    QVERIFY(worker.property("missing").isEmpty());
}

void TestPropertyReaderWorker::setConfigAcceptsOnlyUsableConfigurations()
{
    PropertyReaderWorker worker;
    QSignalSpy changed(&worker, &PropertyReaderWorker::configChanged);

    // Each entry breaks the nesting one step further in: no "properties", "properties" not a map,
    // no "children", "children" not a map.
    const QList<QVariantMap> unusable{
        {},
        {{"properties", 5}},
        {{"properties", QVariantMap{{"other", QVariantMap()}}}},
        {{"properties", QVariantMap{{"children", 3}}}},
    };
    for (const QVariantMap &config : unusable) {
        // One registration covers one message and must precede the call; the test fails if the
        // message never arrives.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression("could not set property config"));
        worker.setConfig(config);
    }
    QCOMPARE(changed.count(), 0);

    const QVariantMap config = intervalConfig({{"Temp", 1000}});
    worker.setConfig(config);
    // Repeating an equal configuration must stay silent, so the count remains 1 until the interval
    // changes to 2000.
    worker.setConfig(config);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toMap(), config);
    worker.setConfig(intervalConfig({{"Temp", 2000}}));
    QCOMPARE(changed.count(), 2);
}

void TestPropertyReaderWorker::updateIntervals_data()
{
    QTest::addColumn<QVariantList>("cached");
    QTest::addColumn<QVariantMap>("config");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("expected");

    const QVariantList both{record("PCB_SN", 1), record("DEV_SN", 2)};
    const QVariantList pcbOnly{record("PCB_SN", 1)};
    QTest::newRow("not configured") << QVariantList() << QVariantMap() << "Temp" << -1;
    QTest::newRow("configured") << QVariantList() << intervalConfig({{"Temp", 1000}}) << "Temp" << 1000;
    QTest::newRow("name matched exactly") << QVariantList() << intervalConfig({{"Temp", 1000}}) << "temp" << -1;
    // Text that does not convert to a number yields 0, whereas a missing interval yields -1.
    QTest::newRow("not a number means every cycle") << QVariantList() << intervalConfig({{"Temp", "soon"}}) << "Temp" << 0;
    QTest::newRow("no interval key") << QVariantList()
                                     << QVariantMap{{"properties",
                                            QVariantMap{{"children",
                                                QVariantMap{{"Temp", QVariantMap{{"config", QVariantMap()}}}}}}}}
                                     << "Temp" << -1;
    // The configured 1000 is ignored for "version"; the match is case-sensitive, as the next row
    // shows.
    QTest::newRow("version is fixed") << QVariantList() << intervalConfig({{"version", 1000}}) << "version" << 25000;
    QTest::newRow("Version is not the version") << QVariantList() << QVariantMap() << "Version" << -1;
    QTest::newRow("serials take the shorter (pcb)")
        << both << intervalConfig({{"PCB_SN", 60000}, {"DEV_SN", 5000}}) << "PCB_SN" << 5000;
    QTest::newRow("serials take the shorter (dev)")
        << both << intervalConfig({{"PCB_SN", 60000}, {"DEV_SN", 5000}}) << "DEV_SN" << 5000;
    // PCB_SN has no interval of its own, so it takes the partner's 5000. A plain minimum of -1 and
    // 5000 would wrongly give -1.
    QTest::newRow("pcb follows dev") << both << intervalConfig({{"DEV_SN", 5000}}) << "PCB_SN" << 5000;
    QTest::newRow("dev follows pcb, any case") << both << intervalConfig({{"PCB_SN", 7000}}) << "dev_sn" << 7000;
    // DEV_SN is configured but not among the cached records, so its 5000 is not borrowed.
    QTest::newRow("no partner in the table") << pcbOnly << intervalConfig({{"DEV_SN", 5000}}) << "PCB_SN" << -1;
}

void TestPropertyReaderWorker::updateIntervals()
{
    QFETCH(QVariantList, cached);
    QFETCH(QVariantMap, config);
    QFETCH(QString, name);
    QFETCH(int, expected);

    PropertyReaderWorker worker(cached);
    // Skipping an empty map keeps the worker in its never-configured state.
    if (!config.isEmpty())
        worker.setConfig(config);
    QCOMPARE(worker.updateInterval(name), expected);
}

void TestPropertyReaderWorker::filterPrintableAscii_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "DOMAIN\\user" << "DOMAIN\\user";
    QTest::newRow("umlauts") << QString::fromUtf8("Jörg Müßig") << "Jrg Mig";
    QTest::newRow("controls") << "a\tb\r\nc\x7f" << "abc";
    QTest::newRow("blanks kept") << "   " << "   ";
    // Characters outside Latin-1 each become a printable "?", while umlauts exist in Latin-1 but
    // lie above ASCII and are dropped.
    QTest::newRow("outside latin-1") << QString::fromUtf8("名前x") << "??x";
}

void TestPropertyReaderWorker::filterPrintableAscii()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    PropertyReaderWorker worker;
    QCOMPARE(filtered(worker, input), expected);
}

void TestPropertyReaderWorker::invalidSerialEndsInConnectionError_data()
{
    QTest::addColumn<QString>("serial");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks") << "   ";
    QTest::newRow("placeholder") << "SN_not_set";
    QTest::newRow("placeholder, other case") << "sn_NOT_SET";
}

void TestPropertyReaderWorker::invalidSerialEndsInConnectionError()
{
    QFETCH(QString, serial);
    PropertyReaderWorker worker;
    // The name prefixes the state messages expected below, so it has to be set before
    // initialize().
    worker.setObjectName("ModbusWorker - 192.0.2.1(x)");
    QSignalSpy states(&worker, &PropertyReaderWorker::deviceStateChanged);
    QSignalSpy errors(&worker, &PropertyReaderWorker::error);

    QTest::ignoreMessage(QtInfoMsg, "ModbusWorker - 192.0.2.1(x) change state to: Connecting");
    QTest::ignoreMessage(QtInfoMsg, "ModbusWorker - 192.0.2.1(x) change state to: ConnectionError");
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("invalid serial number"));
    worker.initialize(serial, "192.0.2.1", 502);

    QCOMPARE(worker.state(), Types::ConnectionError);
    // Two state messages are logged but one signal is emitted: entering Connecting, the state a
    // worker starts in, is not signalled.
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.first().first().value<Types::DeviceConnectionState>(), Types::ConnectionError);
    QCOMPARE(errors.count(), 1);
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc include that follows is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPropertyReaderWorker)
#include "tst_propertyreaderworker.moc"
