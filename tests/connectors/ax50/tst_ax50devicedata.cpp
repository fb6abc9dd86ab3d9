/*
 * Checks the data converter, the address check and the report file paths without a device or
 * network. Qt Test runs each test function once per row of the function with the same name plus
 * "_data", and the rows hold input and expected result side by side. Answers and expected trees
 * are written as JSON, turned into variant maps for the call and back into text for the
 * comparison. Only the test for free file names touches the disk, in a temporary folder.
 */
#include "ax50deviceaddress.h"
#include "ax50devicedataconverter.h"
#include "ax50reportfilepath.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Text that does not parse, or is no object, gives an empty map instead of an error, so a slip in
// a row's JSON shows up as an empty answer or expectation.
QVariantMap fromJson(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}
// QJsonObject sorts its members by name, so the order in which a row lists them does not matter,
// while the types do: 7 and "7" differ.
QByteArray toJson(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}
// The fixed current time handed to the path functions. Where a report has no usable date, it
// yields the folder 2025/01 and the ending 01-02-2025.
const QDateTime Now(QDate(2025, 1, 2), QTime(3, 4, 5));
} // namespace

// What the device's answers become: meta and value trees of device
// information and alarms, report rows, the device address and the place of a
// report's PDF file. Runs with TZ=Europe/Berlin, so local device times have
// known offsets.
class TestAX50DeviceData : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void convert_data();
    void convert();
    void deviceUrl_data();
    void deviceUrl();
    void reportFilePath_data();
    void reportFilePath();
    void reportIdZeroTakesFirstFreeName();
};

void TestAX50DeviceData::convert_data()
{
    // True selects the meta tree, which describes types and headers, false the value tree.
    QTest::addColumn<bool>("meta");
    QTest::addColumn<QVariantMap>("answer");
    QTest::addColumn<QVariantMap>("expected");

    // Holds a number where text is expected in the result and a member the converter does not
    // know. The rows below expect "7" as text and no trace of "unmapped".
    const char *info = R"({"name": "DeviceInfo", "object": {"CPU version": "1.2", "MB version": 7, "name": "AX",
        "ref": "6120000001", "sn": "SN1", "unmapped": "x"}})";
    QTest::newRow("information, meta") << true << fromJson(info) << fromJson(R"({"deviceData": {"type": "DeviceData",
        "children": {
          "info": {"type": "GroupDeviceData", "children": {"cpuversion": {"type": "ValueDeviceData"},
            "mbversion": {"type": "ValueDeviceData"}, "name": {"type": "ValueDeviceData"},
            "ref": {"type": "ValueDeviceData"}, "sn": {"type": "ValueDeviceData"}}},
          "properties": {"type": "GroupDeviceData", "children": {}},
          "messages": {"type": "MessageDeviceData", "properties": {"headers":
            ["code", "level", "msg", "confirmable", "id", "tAdd", "tConf", "tRem"]}},
          "reports": {"type": "ReportDeviceData", "properties": {"headers": ["reportData", "id", "tAdd", "status"]}}}}})");
    QTest::newRow("information, values as text") << false << fromJson(info) << fromJson(R"({"deviceData": {"children": {
          "info": {"children": {"cpuversion": {"value": "1.2"}, "mbversion": {"value": "7"}, "name": {"value": "AX"},
            "ref": {"value": "6120000001"}, "sn": {"value": "SN1"}}},
          "properties": {"children": {}}}}})");
    // A member the device does not send gets no child at all, rather than one with an empty value.
    QTest::newRow("information without CPU version")
        << false << fromJson(R"({"name": "DeviceInfo", "object": {"sn": "SN1"}})")
        << fromJson(R"({"deviceData": {"children": {"info": {"children": {"sn": {"value": "SN1"}}},
            "properties": {"children": {}}}}})");
    // Without any known member the "info" group itself disappears, while the other three groups
    // remain.
    QTest::newRow("information without any known member, meta")
        << true << fromJson(R"({"name": "DeviceInfo", "object": {"other": 1}})")
        << fromJson(R"({"deviceData": {"type": "DeviceData", "children": {
          "properties": {"type": "GroupDeviceData", "children": {}},
          "messages": {"type": "MessageDeviceData", "properties": {"headers":
            ["code", "level", "msg", "confirmable", "id", "tAdd", "tConf", "tRem"]}},
          "reports": {"type": "ReportDeviceData", "properties": {"headers": ["reportData", "id", "tAdd", "status"]}}}}})");
    // The all-zero signature stands for no alarm: it is shortened to "0x0", gets the level "Info"
    // and carries no time. The alarm rows below keep their signature as sent.
    QTest::newRow("no alarm") << false << fromJson(R"({"name": "Alarm", "object": {"signature": "0x0000", "msg": ""}})")
                              << fromJson(R"({"deviceData": {"children": {"messages": {"value": [
            {"code": "0x0", "level": "Info", "msg": "", "confirmable": false}]}}}})");
    // Berlin is one hour ahead of UTC in March, so 14:30 local time is 13:30 UTC, or 1709645400000
    // ms since 1970.
    QTest::newRow("alarm in winter time")
        << false
        << fromJson(R"({"name": "Alarm", "object": {"signature": "0x0102", "msg": "Door", "creationTime": "20240305143000"}})")
        << fromJson(R"({"deviceData": {"children": {"messages": {"value": [
            {"code": "0x0102", "level": "Error", "msg": "Door", "confirmable": false, "tAdd": "1709645400000"}]}}}})");
    // In July the offset is two hours: 10:00 local time is 08:00 UTC, or 1719820800000 ms. The
    // numeric message stays a number, unlike the values of the device information.
    QTest::newRow("alarm in summer time")
        << false
        << fromJson(R"({"name": "Alarm", "object": {"signature": "0x7", "msg": 3, "creationTime": "20240701100000"}})")
        << fromJson(R"({"deviceData": {"children": {"messages": {"value": [
            {"code": "0x7", "level": "Error", "msg": 3, "confirmable": false, "tAdd": "1719820800000"}]}}}})");
    // A time that cannot be read drops "tAdd" but keeps the alarm; the missing message becomes
    // null.
    QTest::newRow("alarm with an unreadable time")
        << false << fromJson(R"({"name": "Alarm", "object": {"signature": "0x7", "creationTime": "yesterday"}})")
        << fromJson(R"({"deviceData": {"children": {"messages": {"value": [
            {"code": "0x7", "level": "Error", "msg": null, "confirmable": false}]}}}})");
    QTest::newRow("alarm, meta") << true << fromJson(R"({"name": "Alarm", "object": {"signature": "0x7"}})")
                                 << fromJson(R"({"deviceData": {"type": "DeviceData", "children": {"messages": {
            "type": "MessageDeviceData", "properties": {"headers":
            ["code", "level", "msg", "confirmable", "id", "tAdd", "tConf", "tRem"]}}}}})");
    // The id comes from "lot", and "reportData" holds the whole object as compact JSON text with
    // its members sorted by name.
    QTest::newRow("report") << false
                            << fromJson(R"({"name": "Report", "object": {"lot": 42, "startTime": "20240305143000",
            "programName": "P1"}})")
                            << fromJson(R"({"deviceData": {"children": {"reports": {"value": [
            {"id": 42, "tAdd": "1709645400000", "status": 200,
             "reportData": "{\"lot\":42,\"programName\":\"P1\",\"startTime\":\"20240305143000\"}"}]}}}})");
    // Without a lot there is no id for a row, so the "reports" entry stays but has no value.
    QTest::newRow("report without lot") << false << fromJson(R"({"name": "Report", "object": {"startTime": "x"}})")
                                        << fromJson(R"({"deviceData": {"children": {"reports": {}}}})");
    QTest::newRow("unknown kind, values") << false << fromJson(R"({"name": "Other", "object": {"sn": "SN1"}})")
                                          << fromJson(R"({"deviceData": {}})");
    QTest::newRow("no kind, meta") << true << fromJson(R"({"object": {"sn": "SN1"}})")
                                   << fromJson(R"({"deviceData": {"type": "DeviceData"}})");
}

void TestAX50DeviceData::convert()
{
    QFETCH(bool, meta);
    QFETCH(QVariantMap, answer);
    QFETCH(QVariantMap, expected);
    // The two selectors are different pointer types, so one branch needs the cast to the common
    // base for the conditional expression to compile.
    AX50DeviceDataConverter converter(meta ? static_cast<AX50DeviceDataSelector *>(new AX50DeviceDataMetaSelector)
                                           : new AX50DeviceDataValueSelector);
    QCOMPARE(toJson(converter.convert(answer)), toJson(expected));
}

void TestAX50DeviceData::deviceUrl_data()
{
    // A QVariant column, so that a missing value can be tested apart from an empty string. An
    // empty expected URL means that the address must be refused.
    QTest::addColumn<QVariant>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("address") << QVariant(QStringLiteral("192.0.2.2")) << QStringLiteral("http://192.0.2.2");
    QTest::newRow("surrounding blanks") << QVariant(QStringLiteral(" 192.0.2.2 ")) << QStringLiteral("http://192.0.2.2");
    QTest::newRow("with port") << QVariant(QStringLiteral("192.0.2.2:8080")) << QString();
    QTest::newRow("with path") << QVariant(QStringLiteral("192.0.2.2/../x")) << QString();
    QTest::newRow("with user") << QVariant(QStringLiteral("u@192.0.2.2")) << QString();
    QTest::newRow("host name") << QVariant(QStringLiteral("device.example")) << QString();
    // The same address as a single number: 192 * 16777216 + 2 * 256 + 2 = 3221225986. Only the
    // dotted form is accepted.
    QTest::newRow("short form") << QVariant(QStringLiteral("3221225986")) << QString();
    QTest::newRow("out of range") << QVariant(QStringLiteral("999.0.2.2")) << QString();
    QTest::newRow("IPv6") << QVariant(QStringLiteral("2001:db8::1")) << QString();
    QTest::newRow("empty") << QVariant(QString()) << QString();
    QTest::newRow("no value") << QVariant() << QString();
}

void TestAX50DeviceData::deviceUrl()
{
    QFETCH(QVariant, address);
    QFETCH(QString, expected);
    const QUrl url = AX50::deviceUrl(address);
    QCOMPARE(url.isValid(), !expected.isEmpty());
    if (!expected.isEmpty()) {
        QCOMPARE(url.toString(), expected);
        QCOMPARE(AX50::endpointUrl(url, QStringLiteral("/api/json/report"), QStringLiteral("id=7")).toString(),
                 expected + QStringLiteral("/api/json/report?id=7"));
        // Without a query the URL must not end in a question mark.
        QCOMPARE(AX50::endpointUrl(url, QStringLiteral("/api/json/reportlist")).toString(),
                 expected + QStringLiteral("/api/json/reportlist"));
    }
}

void TestAX50DeviceData::reportFilePath_data()
{
    QTest::addColumn<QVariantMap>("report"); // empty: a report without data, serial "SN1"
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("expected");

    // The folders are serial, year and month; the name is the id padded to six digits, the
    // program, then month, day and year.
    QTest::newRow("report with data") << fromJson(R"({"programName": "P1", "date": "2024-03-05T10:00:00", "deviceSn": "SN9"})")
                                      << 42 << QStringLiteral("Kalvo/SN9/2024/03/000042-P1-03-05-2024.pdf");
    // Each missing member has its own substitute: the serial, the program name, and the current
    // time for the date.
    QTest::newRow("report without members") << fromJson(R"({"lot": 7})") << 7
                                            << QStringLiteral("Kalvo/missing_serial/2025/01/000007-unknownProgram-01-02-2025.pdf");
    QTest::newRow("long id kept whole") << fromJson(R"({"programName": "P1", "deviceSn": "SN9"})") << 1234567
                                        << QStringLiteral("Kalvo/SN9/2025/01/1234567-P1-01-02-2025.pdf");
    QTest::newRow("unreadable date") << fromJson(R"({"programName": "P1", "deviceSn": "SN9", "date": "soon"})") << 1
                                     << QStringLiteral("Kalvo/SN9/2025/01/000001-P1-01-02-2025.pdf");
    // The leading dot and the slash each become an underscore, so "../x" turns into the single
    // folder name "_._x" and cannot climb out of its parent.
    QTest::newRow("serial going up") << fromJson(R"({"programName": "P1", "deviceSn": "../x"})") << 1
                                     << QStringLiteral("Kalvo/_._x/2025/01/000001-P1-01-02-2025.pdf");
    QTest::newRow("serial only dots") << fromJson(R"({"programName": "P1", "deviceSn": ".."})") << 1
                                      << QStringLiteral("Kalvo/missing_serial/2025/01/000001-P1-01-02-2025.pdf");
    QTest::newRow("empty serial") << fromJson(R"({"programName": "P1", "deviceSn": ""})") << 1
                                  << QStringLiteral("Kalvo/missing_serial/2025/01/000001-P1-01-02-2025.pdf");
    QTest::newRow("absolute program name") << fromJson(R"({"programName": "/abs", "deviceSn": "SN9"})") << 1
                                           << QStringLiteral("Kalvo/SN9/2025/01/000001-_abs-01-02-2025.pdf");
    QTest::newRow("backslash program name") << fromJson(R"({"programName": "a\\b", "deviceSn": "SN9"})") << 1
                                            << QStringLiteral("Kalvo/SN9/2025/01/000001-a_b-01-02-2025.pdf");
    QTest::newRow("hidden program name") << fromJson(R"({"programName": ".hidden", "deviceSn": ".SN"})") << 1
                                         << QStringLiteral("Kalvo/_SN/2025/01/000001-_hidden-01-02-2025.pdf");
    QTest::newRow("program name a dot") << fromJson(R"({"programName": ".", "deviceSn": "SN9"})") << 1
                                        << QStringLiteral("Kalvo/SN9/2025/01/000001-unknownProgram-01-02-2025.pdf");
    // Each character outside the permitted set becomes one underscore: the umlaut and the blank in
    // the program name, and the null character that JSON decodes in the serial.
    QTest::newRow("other characters") << fromJson(R"({"programName": "Prüf 1", "deviceSn": "S\u0000N"})") << 1
                                      << QStringLiteral("Kalvo/S_N/2025/01/000001-Pr_f_1-01-02-2025.pdf");
    // Only the first 64 of the 300 characters remain.
    QTest::newRow("long serial capped") << QVariantMap{{"deviceSn", QString(300, QLatin1Char('s'))}, {"programName", "P"}} << 1
                                        << QStringLiteral("Kalvo/%1/2025/01/000001-P-01-02-2025.pdf").arg(QString(64, QLatin1Char('s')));
    QTest::newRow("without report data") << QVariantMap() << 5 << QStringLiteral("Kalvo/SN1/2025/01/000005-unknown-01-02-2025.pdf");
}

void TestAX50DeviceData::reportFilePath()
{
    QFETCH(QVariantMap, report);
    QFETCH(int, id);
    QFETCH(QString, expected);
    const QString documents = QStringLiteral("/srv/documents");
    // An empty map selects the variant for a report without data, which takes the serial as an
    // argument and writes "unknown" instead of "unknownProgram".
    const QString path = report.isEmpty()
        ? AX50ReportFilePath::forDefault(documents, QStringLiteral("SN1"), id, Now)
        : AX50ReportFilePath::forReport(documents, report, id, Now);
    QCOMPARE(path, documents + QLatin1Char('/') + expected);
    QVERIFY(AX50ReportFilePath::isBelow(path, documents));
}

void TestAX50DeviceData::reportIdZeroTakesFirstFreeName()
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("000000-P1-03-05-2024.pdf"));
    // While no such file exists the name comes back unchanged.
    QCOMPARE(AX50ReportFilePath::firstFreeName(first), first);
    // With the plain name and "(1)" both taken, the next free number is 2.
    for (const QString &name : {QStringLiteral("000000-P1-03-05-2024.pdf"), QStringLiteral("000000-P1-03-05-2024(1).pdf")}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(AX50ReportFilePath::firstFreeName(first), dir.filePath(QStringLiteral("000000-P1-03-05-2024(2).pdf")));
    // A path must not count as below the folder when ".." leads out of it, when it is the folder
    // itself, or when a sibling such as "documents2" merely starts with the same text.
    QVERIFY(!AX50ReportFilePath::isBelow(QStringLiteral("/srv/documents/../etc/x.pdf"), QStringLiteral("/srv/documents")));
    QVERIFY(!AX50ReportFilePath::isBelow(QStringLiteral("/srv/documents"), QStringLiteral("/srv/documents")));
    QVERIFY(!AX50ReportFilePath::isBelow(QStringLiteral("/srv/documents2/x.pdf"), QStringLiteral("/srv/documents")));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAX50DeviceData)
#include "tst_ax50devicedata.moc"
