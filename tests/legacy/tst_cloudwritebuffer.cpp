/*
 * Tests how a per-serial buffer lets one write of a device be outstanding at a time, holding back
 * the newest later read until that write is answered. A table of short scripts drives the normal
 * flow, while separate tests cover the time-out, a writer that pushes again from inside the
 * signal, and answers to a write already given up. Reads carry a number through the buffer, so the
 * expected order can be written as plain lists. A write goes through push, mutationSent per
 * mutation, markDispatched and then mutationFinished per answer, and the tests vary that order on
 * purpose.
 */
#include "cloudwritebuffer.h"

#include <QSignalSpy>
#include <QTest>

namespace {

DeviceRead readOf(const QString &serial, int n)
{
    return DeviceRead({serial, QStringLiteral("REF"), QStringLiteral("Device")}, QDateTime::currentDateTime(),
                      {{QStringLiteral("cloud-%1").arg(serial), QVariantMap{{QStringLiteral("n"), n}}}});
}

int numberOf(const QVariant &read)
{
    const DeviceRead r = read.value<DeviceRead>();
    return r.data().value(QStringLiteral("n")).toInt();
}

// Works for spies whose signal has a DeviceRead as its first argument, here ready and dropped;
// timedOut carries the serial instead.
QList<int> numbers(const QSignalSpy &spy)
{
    QList<int> out;
    for (const auto &args : spy)
        out << numberOf(args.first());
    return out;
}

} // namespace

// Each step of a scenario acts on one serial: "push" with a read number,
// "sent", "dispatched", "finished" (expecting the result in the number:
// 1 true, 0 false).
struct Step
{
    QString action;
    QString serial;
    int number = 0;
};
// QTest can carry a list of steps as a table column only if its type is known to the meta-type
// system.
Q_DECLARE_METATYPE(QList<Step>)

class TestCloudWriteBuffer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scenarios_data();
    void scenarios();
    void lateReadIsGivenUpAfterTheTimeout();
    void writerThatPushesFromReadyKeepsOrder();
    void answerToAGivenUpWriteFinishesNothing();
};

// Values in a row follow the order of the columns, and the column names must match the variables
// fetched in scenarios().
void TestCloudWriteBuffer::scenarios_data()
{
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QList<int>>("ready");
    QTest::addColumn<QList<int>>("dropped");

    const QString a = QStringLiteral("SN-A");
    const QString b = QStringLiteral("SN-B");

    QTest::newRow("first read goes at once") << QList<Step>{{"push", a, 1}} << QList<int>{1} << QList<int>{};
    QTest::newRow("one outstanding, newer replaces waiting")
        << QList<Step>{{"push", a, 1}, {"push", a, 2}, {"push", a, 3}} << QList<int>{1} << QList<int>{2};
    QTest::newRow("write without mutations leaves the entry idle")
        << QList<Step>{{"push", a, 1}, {"dispatched", a}, {"push", a, 2}} << QList<int>{1, 2} << QList<int>{};
    // Two mutations are sent, so the first answer leaves one open and the second releases the
    // waiting read. By then 3 has replaced 2, which is why 2 is reported as dropped.
    QTest::newRow("waiting read released by the last answer")
        << QList<Step>{{"push", a, 1}, {"sent", a, 1}, {"sent", a, 1}, {"dispatched", a}, {"push", a, 2},
                       {"push", a, 3}, {"finished", a, 1}, {"finished", a, 1}}
        << QList<int>{1, 3} << QList<int>{2};
    // The only answer arrives while more mutations could still follow, so 2 stays waiting, and
    // dispatching does not release it either. The entry is idle by then, so 3 goes out at once and
    // 2 appears in neither list.
    QTest::newRow("answers before dispatch release nothing")
        << QList<Step>{{"push", a, 1}, {"sent", a, 1}, {"push", a, 2}, {"finished", a, 1}, {"dispatched", a},
                       {"push", a, 3}}
        << QList<int>{1, 3} << QList<int>{};
    QTest::newRow("surplus answer returns false and still releases")
        << QList<Step>{{"push", a, 1}, {"push", a, 2}, {"dispatched", a}, {"finished", a, 0}}
        << QList<int>{1, 2} << QList<int>{};
    // Read 10 goes out although serial A is busy. Reads 2 and 11 then wait, each behind its own
    // serial's write, and neither replaces the other.
    QTest::newRow("serials do not affect each other")
        << QList<Step>{{"push", a, 1}, {"sent", a, 1}, {"push", b, 10}, {"push", a, 2}, {"push", b, 11}}
        << QList<int>{1, 10} << QList<int>{};
    QTest::newRow("unknown serial is ignored")
        << QList<Step>{{"sent", a, 0}, {"finished", a, 0}, {"dispatched", a}, {"push", a, 1}}
        << QList<int>{1} << QList<int>{};
    // Without serial reads of different devices could not be told apart.
    QTest::newRow("empty serial is refused")
        << QList<Step>{{"push", QString(), 1}, {"push", QString(), 2}, {"sent", QString(), 0}} << QList<int>{}
        << QList<int>{1, 2};
}

void TestCloudWriteBuffer::scenarios()
{
    QFETCH(QList<Step>, steps);
    QFETCH(QList<int>, ready);
    QFETCH(QList<int>, dropped);

    CloudWriteBuffer buffer;
    QSignalSpy readySpy(&buffer, &CloudWriteBuffer::ready);
    QSignalSpy droppedSpy(&buffer, &CloudWriteBuffer::dropped);
    QSignalSpy timedOutSpy(&buffer, &CloudWriteBuffer::timedOut);
    // For the steps after a push the read is built with the expected result as its number, so the
    // buffer has to find the entry by serial, not by content. A new action needs a branch of its
    // own here.
    for (const Step &step : steps) {
        const DeviceRead read = readOf(step.serial, step.number);
        if (step.action == QLatin1String("push"))
            buffer.push(read);
        else if (step.action == QLatin1String("sent"))
            QCOMPARE(buffer.mutationSent(read), step.number == 1);
        else if (step.action == QLatin1String("dispatched"))
            buffer.markDispatched(read);
        else if (step.action == QLatin1String("finished"))
            QCOMPARE(buffer.mutationFinished(read), step.number == 1);
    }
    QCOMPARE(numbers(readySpy), ready);
    QCOMPARE(numbers(droppedSpy), dropped);
    QCOMPARE(timedOutSpy.size(), 0);
}

void TestCloudWriteBuffer::lateReadIsGivenUpAfterTheTimeout()
{
    CloudWriteBuffer buffer(nullptr, 100);
    QSignalSpy readySpy(&buffer, &CloudWriteBuffer::ready);
    QSignalSpy droppedSpy(&buffer, &CloudWriteBuffer::dropped);
    QSignalSpy timedOutSpy(&buffer, &CloudWriteBuffer::timedOut);

    buffer.push(readOf("SN", 1));
    QVERIFY(buffer.mutationSent(readOf("SN", 1)));
    buffer.markDispatched(readOf("SN", 1));
    buffer.push(readOf("SN", 2)); // waits for an answer that never comes
    QCOMPARE(numbers(readySpy), QList<int>{1});

    // 150 ms is safely past the 100 ms limit given to the buffer, so the next push finds the write
    // of read 1 overdue.
    QTest::qWait(150);
    buffer.push(readOf("SN", 3));
    QCOMPARE(timedOutSpy.size(), 1);
    QCOMPARE(timedOutSpy.first().first().toString(), QStringLiteral("SN"));
    // The waiting read is thrown away without a drop report.
    QCOMPARE(numbers(readySpy), (QList<int>{1, 3}));
    QCOMPARE(droppedSpy.size(), 0);

    // The old answer arriving late lowers nothing any more.
    QVERIFY(!buffer.mutationFinished(readOf("SN", 1)));

    // An idle entry reports the time-out as well.
    buffer.markDispatched(readOf("SN", 3));
    QTest::qWait(150);
    // Read 3 sent no mutation, so 4 would go out even without the time-out; what is checked here
    // is the second timedOut signal.
    buffer.push(readOf("SN", 4));
    QCOMPARE(timedOutSpy.size(), 2);
    QCOMPARE(numbers(readySpy), (QList<int>{1, 3, 4}));
}

void TestCloudWriteBuffer::writerThatPushesFromReadyKeepsOrder()
{
    // A writer that answers synchronously: every released read is sent as
    // one mutation and answered at once.
    CloudWriteBuffer buffer;
    QList<int> written;
    QObject context;
    // Runs nested: push(1) emits ready, read 2 has to wait behind the open mutation, and
    // mutationFinished(1) emits ready again from within this call. Both reads are therefore
    // written before the outer push returns. markDispatched has to come before mutationFinished,
    // as an answer before dispatch releases nothing.
    connect(&buffer, &CloudWriteBuffer::ready, &context, [&](const DeviceRead &read) {
        written << read.data().value(QStringLiteral("n")).toInt();
        buffer.mutationSent(read);
        buffer.markDispatched(read);
        // Pushes for the first read only; without the limit every released read would bring
        // another and the recursion would not end.
        if (written.size() == 1)
            buffer.push(readOf("SN", 2)); // arrives while the first is outstanding
        buffer.mutationFinished(read);
    });
    buffer.push(readOf("SN", 1));
    QCOMPARE(written, (QList<int>{1, 2}));
}

void TestCloudWriteBuffer::answerToAGivenUpWriteFinishesNothing()
{
    CloudWriteBuffer buffer(nullptr, 100);
    QSignalSpy readySpy(&buffer, &CloudWriteBuffer::ready);
    buffer.push(readOf("SN", 1));
    // Must be taken before the next push, because giving the write up changes the generation held
    // for this serial.
    const quint64 first = buffer.generation(readOf("SN", 1));
    QVERIFY(buffer.mutationSent(readOf("SN", 1)));
    buffer.markDispatched(readOf("SN", 1));

    QTest::qWait(150);
    buffer.push(readOf("SN", 2)); // gives the first write up
    const quint64 second = buffer.generation(readOf("SN", 2));
    QVERIFY(second != first);
    QVERIFY(buffer.mutationSent(readOf("SN", 2)));
    buffer.markDispatched(readOf("SN", 2));
    buffer.push(readOf("SN", 3)); // waits for the second write

    // The first write's answer comes late: it must not finish the second.
    QVERIFY(!buffer.mutationFinished(readOf("SN", 1), first));
    // Had the late answer been counted for the second write, its single open mutation would have
    // been used up and 3 would already be in this list.
    QCOMPARE(numbers(readySpy), (QList<int>{1, 2}));
    QVERIFY(buffer.mutationFinished(readOf("SN", 2), second));
    QCOMPARE(numbers(readySpy), (QList<int>{1, 2, 3}));
}

QTEST_GUILESS_MAIN(TestCloudWriteBuffer)
#include "tst_cloudwritebuffer.moc"
