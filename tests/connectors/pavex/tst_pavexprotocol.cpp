/*
 * Checks the text protocol as pure functions, with no sockets: requests are built as strings, and
 * answers are parsed from byte arrays together with the address they are said to come from. Most
 * tests are table driven, a data function supplying rows that the function of the same name
 * fetches. The rows pin down which answers are dropped and with which warning, how a device's
 * identity is put together from several keys, and which settings may be sent at all.
 */
#include "pavexprotocol.h"

#include <QTest>

namespace {
// Passed as the sender address; answers that are to be accepted name this same address.
const QHostAddress Device(QStringLiteral("192.0.2.2"));

// Adds nothing between address and body, so a body has to bring its own line break: "\nREF=R"
// gives "g 00:11:22:33:44:55\nREF=R".
QByteArray getAnswer(const QByteArray &body, const QByteArray &hw = "00:11:22:33:44:55")
{
    return "g " + hw + body;
}
} // namespace

class TestPavexProtocol : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requests();
    void answerKind_data();
    void answerKind();
    void discovery_data();
    void discovery();
    void get_data();
    void get();
    void getFromForeignSender();
    void networkSettingChecks_data();
    void networkSettingChecks();
    void sendableProperties();
};

void TestPavexProtocol::requests()
{
    QCOMPARE(PavexProtocol::discoveryRequest("user@host"), QString("D user@host"));
    QCOMPARE(PavexProtocol::getRequest("00:11:22:33:44:55"), QString("G 00:11:22:33:44:55"));
    QCOMPARE(PavexProtocol::putRequest("M", "k", "v"), QString("P M k=v"));
    QCOMPARE(PavexProtocol::applyRequest("M", "k", "v"), QString("A M k=v"));
    // Properties come out in key order, not in the order given: addr1 precedes mask1. A line break
    // stands between them and none follows the last.
    QCOMPARE(PavexProtocol::applyRequest("M", StringMap{{"mask1", "255.0.0.0"}, {"addr1", "10.0.0.2"}}),
             QString("A M addr1=10.0.0.2\nmask1=255.0.0.0"));
    // With no properties the blank after the address remains.
    QCOMPARE(PavexProtocol::putRequest("M", StringMap()), QString("P M "));
}

void TestPavexProtocol::answerKind_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("kind");
    QTest::newRow("empty") << QByteArray() << int(PavexProtocol::AnswerKind::Ignored);
    QTest::newRow("d") << QByteArray("d x") << int(PavexProtocol::AnswerKind::Discovery);
    QTest::newRow("g") << QByteArray("g x") << int(PavexProtocol::AnswerKind::Get);
    // Upper case letters start requests, lower case ones answers. Requests seen on the network,
    // the host's own included, must not be parsed as answers.
    QTest::newRow("D") << QByteArray("D x") << int(PavexProtocol::AnswerKind::Ignored);
    QTest::newRow("G") << QByteArray("G x") << int(PavexProtocol::AnswerKind::Ignored);
    // The length is passed because the second byte is zero; without it the array would end after
    // the first byte.
    QTest::newRow("binary") << QByteArray("\xff\x00", 2) << int(PavexProtocol::AnswerKind::Ignored);
}

void TestPavexProtocol::answerKind()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, kind);
    // The cast matches the int column of the data function, as QFETCH insists on the type the
    // column was declared with.
    QCOMPARE(int(PavexProtocol::answerKind(datagram)), kind);
}

void TestPavexProtocol::discovery_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("hardwareAddress"); // empty: dropped
    // An empty warning means that none is expected, even where the answer is dropped.
    QTest::addColumn<QString>("warning");

    QTest::newRow("tab") << QByteArray("d 00:11:22:33:44:55\t192.0.2.2") << "00:11:22:33:44:55" << QString();
    QTest::newRow("tab and more fields") << QByteArray("d 00:11:22:33:44:55\t192.0.2.2\tx\ty") << "00:11:22:33:44:55"
                                         << QString();
    // Address fields may be separated by a run of blanks as long as a tab follows later; the text
    // before the first tab is then split into its two words.
    QTest::newRow("blanks then tab") << QByteArray("d 00:11:22:33:44:55   192.0.2.2\tname") << "00:11:22:33:44:55"
                                     << QString();
    // The same two words without any tab are refused.
    QTest::newRow("blank without tab") << QByteArray("d 00:11:22:33:44:55 192.0.2.2") << QString()
                                       << "Invalid packet format";
    // Three words before the tab cannot be assigned to hardware address and IP address, so the
    // answer is dropped instead of guessed at.
    QTest::newRow("three words") << QByteArray("d 00:11:22:33:44:55 192.0.2.2 extra\tx") << QString()
                                 << "packet format not identified.";
    QTest::newRow("bad hardware address") << QByteArray("d zz:11:22:33:44:55\t192.0.2.2") << QString()
                                          << "hardware address invalid";
    // The one row that is dropped silently: the address is well formed but unset, and no warning
    // is expected.
    QTest::newRow("zero address") << QByteArray("d 00:11:22:33:44:55\t0.0.0.0") << QString() << QString();
    QTest::newRow("foreign address") << QByteArray("d 00:11:22:33:44:55\t192.0.2.9") << QString()
                                     << "Invalid IP address";
    // "192.0.2." is how the sender's address begins as text, so a comparison by prefix would
    // wrongly accept it.
    QTest::newRow("address as text prefix") << QByteArray("d 00:11:22:33:44:55\t192.0.2.") << QString()
                                            << "Invalid IP address";
    QTest::newRow("not an address") << QByteArray("d 00:11:22:33:44:55\tdevice") << QString() << "Invalid IP address";
    QTest::newRow("only type") << QByteArray("d") << QString() << "Invalid packet format";
    QTest::newRow("wrong type") << QByteArray("x 00:11:22:33:44:55\t192.0.2.2") << QString()
                                << "invalid packet type";
}

// Each row gives the same sender and expects either a parsed answer or a drop. An announced
// message that does not appear fails the row, so the warning is checked along with the result.
void TestPavexProtocol::discovery()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, hardwareAddress);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    const auto info = PavexProtocol::parseDiscoveryResponse(Device, datagram);
    QCOMPARE(info.has_value(), !hardwareAddress.isEmpty());
    if (info) {
        QCOMPARE(info->hardwareAddress, hardwareAddress);
        // Discovery yields the hardware address only. The IP address was compared with the sender
        // but is not handed on; it is filled from a get answer.
        QVERIFY(info->ipAddress.isEmpty());
        QVERIFY(info->additionalValues.isEmpty());
    }
}

void TestPavexProtocol::get_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("sn");
    QTest::addColumn<QString>("description");

    const QByteArray addr = "\naddr1=192.0.2.2";
    // SN_NOT_SET counts as no serial, so PCB_SN steps in and the serial becomes Z3. The
    // description comes from location.
    QTest::newRow("identity keys") << getAnswer(addr + "\nREF_Name=X1\nREF=Y2\nDEV_SN=SN_NOT_SET\nPCB_SN=Z3\nlocation=Lab")
                                   << "X1" << "Y2" << "Z3" << "Lab";
    // The carriage return must not stay on a value: "X1\r" would no longer equal the expected
    // name.
    QTest::newRow("crlf") << getAnswer("\r\naddr1=192.0.2.2\r\nREF_Name=X1\r\nREF=Y2\r\nDEV_SN=S9\r\n") << "X1" << "Y2"
                          << "S9" << "";
    // Read from the end: the last word is the serial, the one before it the reference, and the
    // rest the name. The double blank leaves no trace in either part.
    QTest::newRow("deviceid several words") << getAnswer(addr + "\ndeviceid=Big Sterilizer 5  REF77 SN88") << "Big Sterilizer 5"
                                            << "REF77" << "SN88" << "";
    // A single word is taken as the reference, not as name or serial.
    QTest::newRow("deviceid one word") << getAnswer(addr + "\ndeviceid=Lonely") << "" << "Lonely" << "" << "";
    // REF_Name wins over the name in deviceid, while the missing reference and serial are taken
    // from its last two words, R and S.
    QTest::newRow("deviceid only fills gaps") << getAnswer(addr + "\nREF_Name=Mine\ndeviceid=Other Name R S")
                                              << "Mine" << "R" << "S" << "";
    // A missing serial must not let an absent or empty device id erase "REF".
    QTest::newRow("REF kept without deviceid") << getAnswer(addr + "\nREF=R5") << "" << "R5" << "" << "";
    QTest::newRow("REF kept with empty deviceid") << getAnswer(addr + "\nREF=R5\ndeviceid=") << "" << "R5" << "" << "";
    // A line with two equal signs is skipped whole, not cut at the first or last one; the lines
    // after it are still read.
    QTest::newRow("two equal signs ignored") << getAnswer(addr + "\nREF_Name=a=b\nREF=R") << "" << "R" << "" << "";
}

void TestPavexProtocol::get()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QString, name);
    QFETCH(QString, ref);
    QFETCH(QString, sn);
    QFETCH(QString, description);
    const auto info = PavexProtocol::parseGetResponse(Device, datagram);
    QVERIFY(info);
    QCOMPARE(info->hardwareAddress, QString("00:11:22:33:44:55"));
    QCOMPARE(info->ipAddress, QString("192.0.2.2"));
    QCOMPARE(info->name, name);
    QCOMPARE(info->ref, ref);
    QCOMPARE(info->sn, sn);
    QCOMPARE(info->description, description);
    // The address is available twice, as the checked ipAddress and unchanged among the additional
    // values.
    QCOMPARE(info->additionalValue("addr1"), QString("192.0.2.2"));

    // A key with nothing after the equal sign is kept with an empty value. The fallback "x" is
    // therefore not returned: it is for absent keys, and a caller can tell an empty setting from a
    // missing one.
    const auto trailing = PavexProtocol::parseGetResponse(Device, getAnswer("\naddr1=192.0.2.2\nsyslog=\n"));
    QVERIFY(trailing->additionalValues.contains("syslog"));
    QCOMPARE(trailing->additionalValue("syslog", "x"), QString());
}

// A get answer counts only if its sender can be matched to the device's address. That address
// comes from addr1 or, where addr1 is missing, from the optional third argument; if neither is
// there, the answer is dropped.
void TestPavexProtocol::getFromForeignSender()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("answer dropped"));
    QVERIFY(!PavexProtocol::parseGetResponse(QHostAddress("192.0.2.1"), getAnswer("\naddr1=192.0.2.2\nREF=R")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("answer dropped"));
    // Sender and format are fine here, but nothing confirms the address: no addr1 and no third
    // argument.
    QVERIFY(!PavexProtocol::parseGetResponse(Device, getAnswer("\nREF=R")));
    // The same address in its IPv4-mapped IPv6 form is the same sender.
    QVERIFY(PavexProtocol::parseGetResponse(QHostAddress("::ffff:192.0.2.2"), getAnswer("\naddr1=192.0.2.2")));
    // Short or odd datagrams never crash.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("answer dropped"));
    // The type letter alone, with no address behind it, has to be handled without reading past the
    // end.
    QVERIFY(!PavexProtocol::parseGetResponse(Device, "g"));

    // Without "addr1": taken from the sender of the device's discovery
    // answer, and only from it.
    const auto vouched = PavexProtocol::parseGetResponse(Device, getAnswer("\nREF=R"), Device);
    QVERIFY(vouched);
    QCOMPARE(vouched->ipAddress, QString("192.0.2.2"));
    QCOMPARE(vouched->ref, QString("R"));
    QVERIFY(PavexProtocol::parseGetResponse(QHostAddress("::ffff:192.0.2.2"), getAnswer("\nREF=R"), Device));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("answer dropped"));
    QVERIFY(!PavexProtocol::parseGetResponse(QHostAddress("192.0.2.9"), getAnswer("\nREF=R"), Device));
    // An "addr1" that names another address still loses.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("answer dropped"));
    QVERIFY(!PavexProtocol::parseGetResponse(Device, getAnswer("\naddr1=192.0.2.3\nREF=R"), Device));
}

void TestPavexProtocol::networkSettingChecks_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::newRow("addr") << "addr1" << "192.0.2.7" << true;
    // Begins with a valid address, so a check that looks only at the start would let the second
    // line through as a setting of its own.
    QTest::newRow("addr injected") << "addr1" << "192.0.2.7\nsyslog=1.2.3.4" << false;
    // Address settings take IPv4 only, even though this is a valid IPv6 address.
    QTest::newRow("addr v6") << "addr1" << "2001:db8::1" << false;
    QTest::newRow("mask text") << "mask1" << "mask" << false;
    // Surrounding blanks are refused, not trimmed.
    QTest::newRow("gateway blank") << "gateway" << " 192.0.2.1" << false;
    // Spelling in mixed case is accepted, and so are digits; words outside the known flags, such
    // as "maybe", are not.
    QTest::newRow("dhcp true") << "dhcp" << "True" << true;
    QTest::newRow("dhcp 1") << "dhcp" << "1" << true;
    QTest::newRow("dhcp maybe") << "dhcp" << "maybe" << false;
    // Free text may hold blanks and commas. Only characters with a meaning in the protocol are
    // refused: line feed, carriage return and equal sign.
    QTest::newRow("location") << "location" << "Room 2, first floor" << true;
    QTest::newRow("location newline") << "location" << "Room\naddr1=1.2.3.4" << false;
    QTest::newRow("location cr") << "location" << "Room\r" << false;
    QTest::newRow("location equals") << "location" << "a=b" << false;
}

void TestPavexProtocol::networkSettingChecks()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QCOMPARE(PavexProtocol::isValidNetworkSetting(key, value), valid);
}

void TestPavexProtocol::sendableProperties()
{
    QVERIFY(PavexProtocol::isSendableHardwareAddress("00:11:22:33:44:55"));
    // A valid address followed by more text must fail as a whole, as the rest would slip into the
    // request.
    QVERIFY(!PavexProtocol::isSendableHardwareAddress("00:11:22:33:44:55 x"));
    QVERIFY(!PavexProtocol::isSendableHardwareAddress(""));
    QVERIFY(PavexProtocol::isSendableProperties({{"a", "b c"}}));
    // An equal sign in a key and a line break in a value would both move the border between one
    // property and the next.
    QVERIFY(!PavexProtocol::isSendableProperties({{"a=b", "c"}}));
    QVERIFY(!PavexProtocol::isSendableProperties({{"a", "b\nc=d"}}));
    // Whatever accepted spelling comes in, the device is sent "on" or "off".
    QCOMPARE(PavexProtocol::dhcpFlag("TRUE"), QString("on"));
    QCOMPARE(PavexProtocol::dhcpFlag("0"), QString("off"));
}

QTEST_GUILESS_MAIN(TestPavexProtocol)
#include "tst_pavexprotocol.moc"
