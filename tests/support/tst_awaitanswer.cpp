#include "awaitanswer.h"

#include <QObject>
#include <QTest>
#include <QTimer>

class TestAwaitAnswer : public QObject
{
    Q_OBJECT
private slots:
    void answerLaterThanTheWaitIsDropped();
};

// An operation that answers to an object of its own, which outlives the
// wait, after the wait has run out: bound to the wait's context, the answer
// does nothing, rather than write into the wait's ended frame.
void TestAwaitAnswer::answerLaterThanTheWaitIsDropped()
{
    QObject owner;
    int late = 0;
    bool answered = true;
    QTest::ignoreMessage(QtWarningMsg, "No answer within 10 ms");
    (void)TestSupport::awaitAnswer<int>(
        [&](QObject *context, auto answer) {
            const auto bound = TestSupport::boundTo(context, [&late, answer](int value) {
                ++late;
                answer(value);
            });
            QTimer::singleShot(100, &owner, [bound] { bound(7); });
        },
        &answered, 10);
    QVERIFY(!answered);
    // Timers of the same object run in the order of their ends.
    bool after = false;
    QTimer::singleShot(200, &owner, [&after] { after = true; });
    QVERIFY(QTest::qWaitFor([&] { return after; }, 60000));
    QCOMPARE(late, 0);
}

QTEST_GUILESS_MAIN(TestAwaitAnswer)
#include "tst_awaitanswer.moc"
