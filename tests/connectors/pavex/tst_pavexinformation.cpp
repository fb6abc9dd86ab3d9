/*
 * Checks the record type PavexInformation by itself, without a device or a network. The tests
 * cover reading additional values with a default, the text form, equality, and merging a newer
 * record into an older one. Merging returns whether anything has changed, keeps what the newer
 * record leaves empty, and holds the additional values below a fixed number of characters.
 * Equality depends on the network entries: once they are complete, two records can be equal
 * although their serials differ.
 */
#include "pavexinformation.h"

#include <QTest>

namespace {
// Fills addr1, mask1 and gateway, the three entries that make a network configuration count as
// valid. The hardware address and the serial can be varied without affecting equality.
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
    void mergedValuesAreBounded_data();
    void mergedValuesAreBounded();
};

void TestPavexInformation::additionalValue()
{
    PavexInformation info;
    // The default stands in for a missing key, not for an empty value: after dhcp is inserted with
    // a null string, that string is returned and not "off".
    QCOMPARE(info.additionalValue("dhcp", "off"), QString("off"));
    info.additionalValues.insert("dhcp", QString());
    QCOMPARE(info.additionalValue("dhcp", "off"), QString());
    QVERIFY(!info.hasValidNetworkConfiguration());
    // The check asks whether the three keys are there, not whether their contents are usable. With
    // dhcp alone it fails, with three empty texts it passes.
    info.additionalValues = {{"addr1", ""}, {"mask1", ""}, {"gateway", ""}};
    QVERIFY(info.hasValidNetworkConfiguration());
}

void TestPavexInformation::toStringFormats()
{
    PavexInformation empty;
    // Without additional values an empty pair of quotes remains within the parentheses.
    QCOMPARE(empty.toString(),
             QString("PavexInformation(hardwareAddress: '', ipAddress: '', name: '', description: '', sn: '', ref: '', "
                     "additionalValues: (''))"));
    PavexInformation info;
    info.sn = "S1";
    info.ref = "R1";
    // mask1 is given first but addr1 is printed first, because a QVariantMap is ordered by key.
    info.additionalValues = {{"mask1", "255.255.255.0"}, {"addr1", "192.168.1.20"}};
    QVERIFY(info.toString().endsWith(
        "sn: 'S1', ref: 'R1', additionalValues: ('(addr1=192.168.1.20), (mask1=255.255.255.0)'))"));
}

void TestPavexInformation::toStringKeepsPlaceholdersInDeviceTexts()
{
    PavexInformation info;
    info.hardwareAddress = "00:11:22:33:44:55";
    // If the text were built by one arg() call after another, the %2 in this name would be
    // replaced by a later field. Texts from a device have to come out as they went in.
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

    // Same address, mask and gateway, but another hardware address and serial: still equal. A
    // different ip makes them unequal, and so does a record without a gateway, such as a.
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
    // An empty record has nothing to add, so merge returns false and the text form stays the same.
    QVERIFY(!base.merge(PavexInformation()));
    QCOMPARE(base.toString(), before.toString());

    // Has a name and nothing else. The empty serial must not wipe out SN1, while the name changes
    // from N to N2.
    PavexInformation newer;
    newer.name = "N2";
    QVERIFY(base.merge(newer));
    QCOMPARE(base.sn, QString("SN1"));
    QCOMPARE(base.name, QString("N2"));

    // The same address in capitals is taken over and reported as a change, so fields are compared
    // with regard to case. Merging it again changes nothing and returns false.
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
    // An empty value does not replace one that is already known, and this is not reported as a
    // change.
    QVERIFY(!target.merge(emptyLocation));
    QCOMPARE(target.additionalValue("location"), QString("Room 1"));

    PavexInformation bare;
    bare.additionalValues = {{"other", "x"}};
    // If the key is not known yet, it is added even with an empty value, and that does count as a
    // change. The entry other, which the newer record lacks, stays.
    QVERIFY(bare.merge(emptyLocation));
    QVERIFY(bare.additionalValues.contains("location"));
    QCOMPARE(bare.additionalValue("other"), QString("x"));

    PavexInformation changed;
    changed.additionalValues = {{"location", "Room 2"}};
    QVERIFY(target.merge(changed));
    QCOMPARE(target.additionalValue("location"), QString("Room 2"));
}

void TestPavexInformation::mergedValuesAreBounded_data()
{
    QTest::addColumn<int>("answers");
    QTest::addColumn<bool>("newKeys"); // else one key with an ever longer value
    // An answer brings 100 characters plus its key, so 1000 of them offer more than 100000
    // characters. The test needs some of them refused, so the bound has to lie below what this row
    // offers.
    QTest::newRow("1000 answers with new keys") << 1000 << true;
    QTest::newRow("10000 answers with new keys") << 10000 << true;
    QTest::newRow("a value growing past the bound") << 100 << false;
}

// Any host on the network can answer for a serial with ever new keys or
// longer values: the merged record keeps its bound, and what a device
// changes within it is still taken.
void TestPavexInformation::mergedValuesAreBounded()
{
    QFETCH(int, answers);
    QFETCH(bool, newKeys);
    PavexInformation record;
    record.additionalValues = {{"addr1", "192.0.2.20"}, {"grow", ""}};
    int refusedInAll = 0;
    for (int i = 0; i < answers; ++i) {
        PavexInformation answer;
        if (newKeys)
            answer.additionalValues = {{QStringLiteral("key%1").arg(i), QString(100, QLatin1Char('v'))}};
        else
            answer.additionalValues = {{"grow", QString((i + 1) * 1000, QLatin1Char('v'))}};
        int refused = 0;
        record.merge(answer, &refused);
        refusedInAll += refused;
    }
    qsizetype held = 0;
    // Keys count towards the bound as well as values; otherwise many long keys with short values
    // could pass it.
    for (auto it = record.additionalValues.constBegin(); it != record.additionalValues.constEnd(); ++it)
        held += it.key().size() + it.value().toString().size();
    QVERIFY2(held <= PavexInformation::MaxAdditionalCharacters, qPrintable(QString::number(held)));
    QVERIFY(refusedInAll > 0);
    // Each answer's key is either kept or counted; a value too long leaves
    // the last one that fitted.
    if (newKeys)
        QCOMPARE(int(record.additionalValues.size()) - 2 + refusedInAll, answers);
    else
        QVERIFY(!record.additionalValue("grow").isEmpty());

    PavexInformation moved;
    // The new address is as long as the old one, so it fits even into a record that is close to
    // its bound.
    moved.additionalValues = {{"addr1", "192.0.2.21"}};
    // Begins at -1, so the 0 afterwards shows that merge has set the count and not merely left it
    // alone.
    int refused = -1;
    QVERIFY(record.merge(moved, &refused));
    QCOMPARE(refused, 0);
    QCOMPARE(record.additionalValue("addr1"), QStringLiteral("192.0.2.21"));
}

QTEST_GUILESS_MAIN(TestPavexInformation)
#include "tst_pavexinformation.moc"
