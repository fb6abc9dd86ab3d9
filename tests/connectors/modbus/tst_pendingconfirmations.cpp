/*
 * Checks which properties PendingConfirmations wants read back after a write, and with which
 * expected values. The object is built from the device's property list and the written values;
 * related properties are added without a value to compare. A caller then looks up expectations,
 * removes those that are settled and counts failed reads, using names in any letter case. No
 * device or thread is involved.
 */
#include "pendingconfirmations.h"

#include <QtTest>

namespace {

// The type handler marks an action; the other records keep the default int32.
QVariantMap record(const QString &name, const QString &type = "int32")
{
    return {{"name", name}, {"type", type}, {"meta", "d-rw-"}, {"number", 1}};
}

// Water_SetH has no Water_SetL on purpose, for the row where the partner is missing.
const QVariantList device{
    record("Alarm"),     record("Alarm_Action", "handler"), record("Alarm_Id"),     record("Alarm_Msg"),
    record("Alarm_Signature"), record("Fan_Flush", "handler"), record("PwrButton", "handler"),
    record("PwrButton_State"), record("Temp_Mode"), record("Temp_SetH"), record("Temp_SetL"), record("Water_SetH"),
};

} // namespace

class TestPendingConfirmations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void expectations_data();
    void expectations();
    void lookupsIgnoreCase();
    void failedReadsAreCounted();
};

void TestPendingConfirmations::expectations_data()
{
    QTest::addColumn<QVariantMap>("written");
    QTest::addColumn<QVariantMap>("expected");

    // An invalid QVariant, which differs from any written value, so a property that is read only
    // cannot pass for one that is compared.
    const QVariant read; // read without comparison
    QTest::newRow("plain value") << QVariantMap{{"Temp_Mode", "5"}} << QVariantMap{{"Temp_Mode", "5"}};
    QTest::newRow("set point brings its partner")
        << QVariantMap{{"Temp_SetH", "42.5"}} << QVariantMap{{"Temp_SetH", "42.5"}, {"Temp_SetL", read}};
    // A written partner keeps its own value and is not reduced to a plain read.
    QTest::newRow("partner already written")
        << QVariantMap{{"Temp_SetH", "1"}, {"Temp_SetL", "2"}} << QVariantMap{{"Temp_SetH", "1"}, {"Temp_SetL", "2"}};
    QTest::newRow("partner missing on the device")
        << QVariantMap{{"Water_SetH", "3"}} << QVariantMap{{"Water_SetH", "3"}};
    QTest::newRow("alarm action")
        << QVariantMap{{"Alarm_Action", "1"}}
        << QVariantMap{{"Alarm_Action", "1"}, {"Alarm", read}, {"Alarm_Signature", read}, {"Alarm_Msg", read},
                       {"Alarm_Id", read}};
    // The result uses the device's spelling and not that of the write. The written 1 is not
    // expected back: the button is read without comparison.
    QTest::newRow("power button")
        << QVariantMap{{"pwrbutton", "1"}} << QVariantMap{{"PwrButton", read}, {"PwrButton_State", read}};
    QVariantMap everything;
    for (const QVariant &r : device)
        everything.insert(r.toMap().value("name").toString(), read);
    // Includes Fan_Flush itself, whose written 1 is dropped in favour of a plain read.
    QTest::newRow("other action reads every property") << QVariantMap{{"Fan_Flush", "1"}} << everything;
    // The texts become booleans, so the expected values are true and false and no longer strings.
    QTest::newRow("truth texts")
        << QVariantMap{{"Temp_Mode", "TRUE"}, {"Alarm", "false"}} << QVariantMap{{"Temp_Mode", true}, {"Alarm", false}};
}

void TestPendingConfirmations::expectations()
{
    QFETCH(QVariantMap, written);
    QFETCH(QVariantMap, expected);
    const PendingConfirmations pending(device, written);
    QCOMPARE(pending.expectedValues(), expected);
}

void TestPendingConfirmations::lookupsIgnoreCase()
{
    PendingConfirmations pending(device, {{"Temp_Mode", "5"}});
    QVERIFY(pending.contains("temp_mode"));
    QCOMPARE(pending.expectedValue("Temp_Mode"), QVariant("5"));
    pending.remove("TEMP_MODE");
    QVERIFY(pending.isEmpty());
    QVERIFY(PendingConfirmations().isEmpty());
}

void TestPendingConfirmations::failedReadsAreCounted()
{
    PendingConfirmations pending(device, {{"Temp_Mode", "5"}});
    // The first MaxFailedReads - 1 failures return false and the next one returns true. The mixed
    // spellings must share one counter, or the last call would count as the first.
    for (int i = 1; i < PendingConfirmations::MaxFailedReads; ++i)
        QVERIFY(!pending.countFailedRead("temp_mode"));
    QVERIFY(pending.countFailedRead("Temp_Mode"));
    // A fresh expectation starts counting again.
    pending.remove("Temp_Mode");
    // The count belongs to one object, so a new expectation gets its full number of attempts.
    PendingConfirmations next(device, {{"Temp_Mode", "6"}});
    QVERIFY(!next.countFailedRead("Temp_Mode"));
}

QTEST_GUILESS_MAIN(TestPendingConfirmations)
#include "tst_pendingconfirmations.moc"
