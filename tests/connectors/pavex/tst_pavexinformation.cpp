#include "pavexinformation.h"

#include <QTest>

namespace {
PavexInformation withNetwork(const QString &ip, const QString &hw = QString(), const QString &sn = QString())
{
    PavexInformation info;
    info.ipAddress = ip;
    info.hardwareAddress = hw;
    info.sn = sn;
    info.additionalValues = {{"addr1", ip}, {"mask1", "255.255.255.0"}, {"gateway", "192.0.2.254"}};
    return info;
}
} // namespace

class TestPavexInformation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void additionalValue();
    void toStringFormats();
    void toStringKeepsPlaceholdersInDeviceTexts();
    void equality();
    void mergeFields();
    void mergeAdditionalValues();
};

void TestPavexInformation::additionalValue()
{
    PavexInformation info;
    QCOMPARE(info.additionalValue("dhcp", "off"), QString("off"));
    info.additionalValues.insert("dhcp", QString());
    QCOMPARE(info.additionalValue("dhcp", "off"), QString());
    QVERIFY(!info.hasValidNetworkConfiguration());
    info.additionalValues = {{"addr1", ""}, {"mask1", ""}, {"gateway", ""}};
    QVERIFY(info.hasValidNetworkConfiguration());
}

void TestPavexInformation::toStringFormats()
{
    PavexInformation empty;
    QCOMPARE(empty.toString(),
             QString("PavexInformation(hardwareAddress: '', ipAddress: '', name: '', description: '', sn: '', ref: '', "
                     "additionalValues: (''))"));
    PavexInformation info;
    info.sn = "S1";
    info.ref = "R1";
    info.additionalValues = {{"mask1", "255.255.255.0"}, {"addr1", "192.168.1.20"}};
    QVERIFY(info.toString().endsWith(
        "sn: 'S1', ref: 'R1', additionalValues: ('(addr1=192.168.1.20), (mask1=255.255.255.0)'))"));
}

void TestPavexInformation::toStringKeepsPlaceholdersInDeviceTexts()
{
    PavexInformation info;
    info.hardwareAddress = "00:11:22:33:44:55";
    info.name = "Unit %1 %2";
    info.description = "room %7";
    info.sn = "SN";
    info.additionalValues = {{"location", "%1%2"}};
    const QString text = info.toString();
    QVERIFY2(text.contains("name: 'Unit %1 %2'"), qPrintable(text));
    QVERIFY2(text.contains("description: 'room %7'"), qPrintable(text));
    QVERIFY2(text.contains("sn: 'SN'"), qPrintable(text));
    QVERIFY2(text.endsWith("('(location=%1%2)'))"), qPrintable(text));
}

void TestPavexInformation::equality()
{
    PavexInformation a;
    a.ipAddress = "192.0.2.2";
    a.additionalValues = {{"addr1", "192.0.2.2"}, {"mask1", "255.255.255.0"}};
    PavexInformation b = a;
    // Without "gateway" only an identical record is equal.
    QVERIFY(a == a);
    QVERIFY(a == b);
    b.sn = "other";
    QVERIFY(a != b);

    const PavexInformation c = withNetwork("192.0.2.2", "00:11:22:33:44:55", "A");
    const PavexInformation d = withNetwork("192.0.2.2", "66:77:88:99:aa:bb", "B");
    QVERIFY(c == d);
    QVERIFY(c == c);
    QVERIFY(c != withNetwork("192.0.2.3"));
    QVERIFY(c != a);
}

void TestPavexInformation::mergeFields()
{
    PavexInformation base = withNetwork("192.0.2.2", "aa:bb:cc:dd:ee:ff", "SN1");
    base.name = "N";
    const PavexInformation before = base;
    QVERIFY(!base.merge(PavexInformation()));
    QCOMPARE(base.toString(), before.toString());

    PavexInformation newer;
    newer.name = "N2";
    QVERIFY(base.merge(newer));
    QCOMPARE(base.sn, QString("SN1"));
    QCOMPARE(base.name, QString("N2"));

    PavexInformation upper;
    upper.hardwareAddress = "AA:BB:CC:DD:EE:FF";
    QVERIFY(base.merge(upper));
    QCOMPARE(base.hardwareAddress, upper.hardwareAddress);
    QVERIFY(!base.merge(upper));
}

void TestPavexInformation::mergeAdditionalValues()
{
    PavexInformation withLocation;
    withLocation.additionalValues = {{"location", "Room 1"}};
    PavexInformation emptyLocation;
    emptyLocation.additionalValues = {{"location", ""}};

    PavexInformation target = withLocation;
    QVERIFY(!target.merge(emptyLocation));
    QCOMPARE(target.additionalValue("location"), QString("Room 1"));

    PavexInformation bare;
    bare.additionalValues = {{"other", "x"}};
    QVERIFY(bare.merge(emptyLocation));
    QVERIFY(bare.additionalValues.contains("location"));
    QCOMPARE(bare.additionalValue("other"), QString("x"));

    PavexInformation changed;
    changed.additionalValues = {{"location", "Room 2"}};
    QVERIFY(target.merge(changed));
    QCOMPARE(target.additionalValue("location"), QString("Room 2"));
}

QTEST_GUILESS_MAIN(TestPavexInformation)
#include "tst_pavexinformation.moc"
