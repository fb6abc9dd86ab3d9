/*
 * Tests the text side of SSDP and the reading of device descriptions, without opening a socket.
 * Raw texts go through SsdpMessage, whose headers SsdpClient::discoveryFrom() turns into an
 * SsdpServiceDiscovery. In the other direction, the texts built by SsdpText are compared byte for
 * byte and then parsed again. Description documents go straight to
 * UpnpDeviceInterface::parseDescriptionDocument(). Most cases are table rows, so a new input
 * usually needs only a row in the matching _data method.
 */
#include "ssdpclient.h"
#include "ssdpmessage.h"
#include "upnpdeviceinterface.h"

#include <QTest>

class TestSsdpMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs a method ending in _data first and then calls the method of the same name once
    // for each row.
    void parse_data();
    void parse();
    void headersIgnoreCase();
    void keepsSenderAndInterface();

    void outgoingTexts_data();
    void outgoingTexts();
    void outgoingTextsParseBack();

    void discoveryFromMessage_data();
    void discoveryFromMessage();
    void discoveryEquality();

    void descriptionDocument_data();
    void descriptionDocument();
};

void TestSsdpMessage::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The types are plain numbers here: 0 for NOTIFY, 1 for M-SEARCH, 2 for a response and 3 for a
    // start line that is not recognised.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("st");

    const QString crlf = QStringLiteral("\r\n");
    QTest::newRow("notify") << "NOTIFY * HTTP/1.1\r\nNT: a\r\nST: x\r\n\r\n" << true << 0 << "x";
    QTest::newRow("lower case start") << "notify * http/1.1\r\nST: x\r\n\r\n" << true << 0 << "x";
    QTest::newRow("m-search") << "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n" << true << 1 << "ssdp:all";
    QTest::newRow("response") << "HTTP/1.1 200 OK\r\nST: t\r\n\r\n" << true << 2 << "t";
    // The start line need only begin with the known words. The headers may also end without a
    // blank line.
    QTest::newRow("response extra words") << "HTTP/1.1 200 OK but more\r\nST: t\r\n" << true << 2 << "t";
    QTest::newRow("http 1.0") << "HTTP/1.0 200 OK\r\nST: t\r\n\r\n" << false << 3 << "";
    QTest::newRow("other start") << "GET / HTTP/1.1\r\n\r\n" << false << 3 << "";
    // Only CRLF separates lines, so the ST text belongs to the start line and is no header; the
    // message is still valid.
    QTest::newRow("lf only is one line") << "NOTIFY * HTTP/1.1\nST: x\n\n" << true << 0 << "";
    QTest::newRow("no headers") << "M-SEARCH * HTTP/1.1" << true << 1 << "";
    // Names are compared without case, so ST and st are duplicates and make the message invalid.
    // The type remains 0, because the start line was recognised: validity and type are separate
    // answers.
    QTest::newRow("repeated header") << "NOTIFY * HTTP/1.1\r\nST: a\r\nst: b\r\n\r\n" << false << 0 << "";
    QTest::newRow("repeated header other order") << "NOTIFY * HTTP/1.1\r\nst: a\r\nST: b\r\n\r\n" << false << 0 << "";
    // One bad header line makes the whole message invalid instead of being skipped.
    QTest::newRow("line without colon") << "NOTIFY * HTTP/1.1\r\nST x\r\n\r\n" << false << 0 << "";
    QTest::newRow("empty value") << "NOTIFY * HTTP/1.1\r\nST:\r\n\r\n" << true << 0 << "";
    // The line is split at its first colon and both sides are trimmed, giving the name "St" and
    // the value "urn:a:b".
    QTest::newRow("value with colons, trimmed") << "NOTIFY * HTTP/1.1\r\n  St :  urn:a:b  \r\n\r\n" << true << 0 << "urn:a:b";
    // The blank line ends the headers. If reading went on, the line without a colon and the second
    // ST would each make the message invalid.
    QTest::newRow("body ignored") << "NOTIFY * HTTP/1.1\r\nST: x\r\n\r\ngarbage without colon\r\nST: y" << true << 0 << "x";
    // Blanks and line ends around the text are dropped before the start line is examined.
    QTest::newRow("surrounding blanks") << "\r\n  NOTIFY * HTTP/1.1\r\nST: x\r\n\r\n  " << true << 0 << "x";
    QTest::newRow("empty") << "" << false << 3 << "";
    QTest::newRow("only blanks") << "  \r\n " << false << 3 << "";
    QTest::newRow("binary") << QString::fromLatin1("\x01\x02\xff\xfe NOTIFY") << false << 3 << "";
    // An empty header name with an empty value is accepted, as the line does have a colon.
    QTest::newRow("only colon") << "NOTIFY * HTTP/1.1\r\n:\r\n" << true << 0 << "";
}

void TestSsdpMessage::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(QString, st);

    SsdpMessage message(nullptr, text, QStringLiteral("192.0.2.9"), 1900, QStringLiteral("eth0"));
    QCOMPARE(message.isValid(), valid);
    QCOMPARE(message.type(), type);
    // Headers are compared only for valid messages; for the others the st column is just a filler.
    if (valid)
        QCOMPARE(message.header(QStringLiteral("ST")), st);
}

void TestSsdpMessage::headersIgnoreCase()
{
    SsdpMessage message(nullptr, QStringLiteral("HTTP/1.1 200 OK\r\nCache-Control: max-age=1800\r\n\r\n"),
                        QString(), 0, QString());
    QVERIFY(message.isValid());
    QCOMPARE(message.header(QStringLiteral("CACHE-CONTROL")), QStringLiteral("max-age=1800"));
    QCOMPARE(message.header(QStringLiteral("cache-control")), QStringLiteral("max-age=1800"));
    // A header that is absent reads as an empty string, the same as one without a value.
    QCOMPARE(message.header(QStringLiteral("LOCATION")), QString());
}

void TestSsdpMessage::keepsSenderAndInterface()
{
    QObject parent;
    // On the heap because the parent deletes it at the end of the test.
    auto *message = new SsdpMessage(&parent, QStringLiteral("NOTIFY * HTTP/1.1\r\n\r\n"),
                                    QStringLiteral("10.1.2.3"), 65001, QStringLiteral("zvx0"));
    QCOMPARE(message->parent(), &parent);
    QCOMPARE(message->senderAddress(), QStringLiteral("10.1.2.3"));
    QCOMPARE(message->senderPort(), 65001);
    QCOMPARE(message->interfaceName(), QStringLiteral("zvx0"));
}

void TestSsdpMessage::outgoingTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    // The single-digit parts and the 42 ms reveal missing zero padding: they have to come out as
    // 05, 09 and 042.
    const QDateTime date(QDate(2025, 12, 24), QTime(17, 5, 9, 42), Qt::UTC);
    QTest::newRow("search") << SsdpText::searchRequest(QStringLiteral("ssdp:all"))
                            << QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                          "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n");
    // 1900 is the default search port, so no SEARCHPORT header is written; the next row uses
    // another port and expects one.
    QTest::newRow("alive on 1900")
        << SsdpText::alive(900, "http://10.0.0.2:50321/description.xml", "urn:x:service:y:1",
                           "OS/version UPnP/1.1 QX/0.1", "uuid:abc::urn:x:service:y:1", 1900)
        << QByteArray("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=900\r\n"
                      "LOCATION: http://10.0.0.2:50321/description.xml\r\nNT: urn:x:service:y:1\r\n"
                      "NTS: ssdp:alive\r\nSERVER: OS/version UPnP/1.1 QX/0.1\r\n"
                      "USN: uuid:abc::urn:x:service:y:1\r\n\r\n");
    QTest::newRow("alive with search port")
        << SsdpText::alive(900, "L", "N", "S", "U", 65002)
        << QByteArray("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=900\r\n"
                      "LOCATION: L\r\nNT: N\r\nNTS: ssdp:alive\r\nSERVER: S\r\nUSN: U\r\n"
                      "SEARCHPORT.UPNP.ORG:65002\r\n\r\n");
    QTest::newRow("byebye") << SsdpText::byeBye("N", "U")
                            << QByteArray("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: N\r\n"
                                          "NTS: ssdp:byebye\r\nUSN: U\r\n\r\n");
    // EXT has no value, but the blank after its colon is part of the expected text.
    QTest::newRow("response")
        << SsdpText::searchResponse(900, date, "L", "S", "N", "U", 1900)
        << QByteArray("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=900\r\nDATE: 24.12.2025 17:05:09.042\r\n"
                      "EXT: \r\nLOCATION: L\r\nSERVER: S\r\nST: N\r\nUSN: U\r\n\r\n");
    QTest::newRow("response with search port")
        << SsdpText::searchResponse(900, date, "L", "S", "N", "U", 65000)
        << QByteArray("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=900\r\nDATE: 24.12.2025 17:05:09.042\r\n"
                      "EXT: \r\nLOCATION: L\r\nSERVER: S\r\nST: N\r\nUSN: U\r\nSEARCHPORT.UPNP.ORG:65000\r\n\r\n");
    // Values that look like QString::arg() placeholders must pass unchanged; filling a template in
    // several arg() steps could replace the %1 inside a value already inserted.
    QTest::newRow("percent in values stays")
        << SsdpText::byeBye("urn:%1", "uuid:%2%3")
        << QByteArray("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:%1\r\n"
                      "NTS: ssdp:byebye\r\nUSN: uuid:%2%3\r\n\r\n");
}

void TestSsdpMessage::outgoingTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    // An exact comparison, so the order of the headers and the blanks count as well.
    QCOMPARE(text, expected);
}

void TestSsdpMessage::outgoingTextsParseBack()
{
    const QByteArray texts[] = {
        SsdpText::searchRequest(QStringLiteral("ssdp:all")),
        SsdpText::alive(900, "L", "N", "S", "U", 65002),
        SsdpText::byeBye("N", "U"),
        SsdpText::searchResponse(900, QDateTime::currentDateTimeUtc(), "L", "S", "N", "U", 1900),
    };
    // Belongs to texts by position: search, alive, byebye and response give 1, 0, 0 and 2. A new
    // text needs its type here and a higher loop limit.
    const int types[] = {1, 0, 0, 2};
    for (int i = 0; i < 4; ++i) {
        SsdpMessage m(nullptr, QString::fromLatin1(texts[i]), QString(), 0, QString());
        QVERIFY2(m.isValid(), texts[i].constData());
        QCOMPARE(m.type(), types[i]);
    }
}

void TestSsdpMessage::discoveryFromMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("serviceType");
    QTest::addColumn<QString>("usn");
    QTest::addColumn<QDateTime>("date");

    // A response takes its service type from ST, so the NT header with another value must be
    // ignored.
    QTest::newRow("response")
        << "HTTP/1.1 200 OK\r\nST: urn:a:device:b:1\r\nNT: other\r\nUSN: uuid:1\r\nDATE: 24.12.2025 17:05:09.042\r\n"
           "LOCATION: http://10.0.0.9/d.xml\r\nCACHE-CONTROL: max-age=900\r\nSERVER: S\r\n\r\n"
        << "urn:a:device:b:1" << "uuid:1" << QDateTime(QDate(2025, 12, 24), QTime(17, 5, 9, 42), Qt::UTC);
    // The reverse of the row above: for a NOTIFY the type comes from NT even when an ST is
    // present.
    QTest::newRow("notify takes NT")
        << "NOTIFY * HTTP/1.1\r\nST: wrong\r\nNT: urn:a:device:b:1\r\nNTS: ssdp:alive\r\nUSN: uuid:1\r\n\r\n"
        << "urn:a:device:b:1" << "uuid:1" << QDateTime();
    // Only the day.month.year form with milliseconds is read. Another form leaves the date invalid
    // but does not spoil the rest of the discovery.
    QTest::newRow("http date is invalid")
        << "HTTP/1.1 200 OK\r\nST: t\r\nDATE: Wed, 24 Dec 2025 17:05:09 GMT\r\n\r\n" << "t" << "" << QDateTime();
    // One character too many makes the whole date invalid; the readable part is not used.
    QTest::newRow("date with junk is invalid")
        << "HTTP/1.1 200 OK\r\nST: t\r\nDATE: 24.12.2025 17:05:09.042x\r\n\r\n" << "t" << "" << QDateTime();
    // The form is right, but February has no 31st day, and the date must not roll over into March.
    QTest::newRow("impossible date")
        << "HTTP/1.1 200 OK\r\nST: t\r\nDATE: 31.02.2025 17:05:09.042\r\n\r\n" << "t" << "" << QDateTime();
}

void TestSsdpMessage::discoveryFromMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, serviceType);
    QFETCH(QString, usn);
    QFETCH(QDateTime, date);

    SsdpMessage message(nullptr, text, QStringLiteral("10.0.0.9"), 1900, QStringLiteral("eth0"));
    QVERIFY(message.isValid());
    // Taken just before the call, so the check of receivedAt below shows that it holds the time of
    // the conversion, not the DATE of the message.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const SsdpServiceDiscovery d = SsdpClient::discoveryFrom(message);
    QCOMPARE(d.senderAddress, QStringLiteral("10.0.0.9"));
    QCOMPARE(d.serviceType, serviceType);
    QCOMPARE(d.usn, usn);
    // An unreadable date is expected as an invalid QDateTime, so validity is compared first and
    // the value only if there is one.
    QCOMPARE(d.date.isValid(), date.isValid());
    if (date.isValid()) {
        QCOMPARE(d.date, date);
        // QDateTime compares moments, so an equal time in another zone would pass the line above;
        // the zone needs its own check.
        QCOMPARE(d.date.timeSpec(), Qt::UTC);
    }
    QVERIFY(d.receivedAt >= before);
    QCOMPARE(d.receivedAt.timeSpec(), Qt::UTC);
    QCOMPARE(d.location, message.header(QStringLiteral("LOCATION")));
    QCOMPARE(d.cacheControl, message.header(QStringLiteral("CACHE-CONTROL")));
    QCOMPARE(d.server, message.header(QStringLiteral("SERVER")));
}

void TestSsdpMessage::discoveryEquality()
{
    SsdpServiceDiscovery a;
    a.usn = QStringLiteral("u");
    a.receivedAt = QDateTime::currentDateTimeUtc();
    SsdpServiceDiscovery b = a;
    QVERIFY(a == b);
    // One millisecond is enough to make two discoveries unequal, while sameTexts() leaves the time
    // of receipt out.
    b.receivedAt = a.receivedAt.addMSecs(1);
    QVERIFY(a != b);
    QVERIFY(a.sameTexts(b));
    b.location = QStringLiteral("x");
    QVERIFY(!a.sameTexts(b));
    // Looking a type up by name works only once it is registered under exactly this name.
    QVERIFY(QMetaType::fromName("SsdpServiceDiscovery").isValid());
}

void TestSsdpMessage::descriptionDocument_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("model");

    QTest::newRow("root device") << QByteArray("<root><device><serialNumber>A1</serialNumber>"
                                               "<modelNumber>M</modelNumber></device></root>")
                                 << true << "A1" << "M";
    // The root device has no serial of its own, so the first one found further down counts: E7,
    // not E8. The model still comes from the root device.
    QTest::newRow("embedded device serial")
        << QByteArray("<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><modelNumber>M</modelNumber>"
                      "<deviceList><device><serialNumber>E7</serialNumber></device>"
                      "<device><serialNumber>E8</serialNumber></device></deviceList></device></root>")
        << true << "E7" << "M";
    // Well-formed XML counts as parsed even if nothing known is in it; element names, unlike SSDP
    // headers, are case-sensitive.
    QTest::newRow("case counts") << QByteArray("<root><SerialNumber>X</SerialNumber></root>") << true << "" << "";
    QTest::newRow("not xml") << QByteArray("{\"serialNumber\": 1}") << false << "" << "";
    // A1 is complete before the text breaks off, yet the serial must be empty: a failed parse
    // hands out no partial result.
    QTest::newRow("truncated") << QByteArray("<root><device><serialNumber>A1</serial") << false << "" << "";
    QTest::newRow("empty") << QByteArray() << false << "" << "";
    // Each entity from b to e repeats the one before it 20 times, so &e; stands for 20 x 20 x 20 x
    // 20 = 160000 copies of a. The parser has to give up on it rather than deliver a huge serial.
    QTest::newRow("entity bomb") << QByteArray(
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
        "<root><serialNumber>&e;</serialNumber></root>") << false << "" << "";
}

void TestSsdpMessage::descriptionDocument()
{
    QFETCH(QByteArray, xml);
    QFETCH(bool, parsed);
    QFETCH(QString, serial);
    QFETCH(QString, model);

    // Starts as the opposite of the expected result, so a parser that never sets ok fails the
    // comparison.
    bool ok = !parsed;
    const UpnpDeviceDescription d = UpnpDeviceInterface::parseDescriptionDocument(xml, &ok);
    QCOMPARE(ok, parsed);
    QCOMPARE(d.serialNumber, serial);
    QCOMPARE(d.modelNumber, model);
}

QTEST_GUILESS_MAIN(TestSsdpMessage)
#include "tst_ssdpmessage.moc"
