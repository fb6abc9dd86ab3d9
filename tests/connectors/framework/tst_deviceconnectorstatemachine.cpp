/*
 * Drives the LED state machine with connector signals and compares the colours it announces.
 * Inputs pass through the machine's event queue, so a test emits a signal, calls settle() to let
 * the transition finish, and then looks at ledStateChanged. The table in transitions_data() pairs
 * input names with expected colours, and transitions() replays each row on a fresh, started
 * machine. The rows also pin down the machine's memory: a reconnect after a disconnect or an error
 * resumes the colour shown while connected.
 */
#include "deviceconnectorstatemachine.h"

#include <QSignalSpy>
#include <QTest>

using Machine = DeviceConnectorStateMachine;
using Led = DeviceConnectorStateMachine::LedState;

namespace {

// Inputs by the name of the signal the connector emits.
void emitInput(Machine &machine, const QString &input)
{
    static const QHash<QString, void (Machine::*)()> inputs{
        {QStringLiteral("connected"), &Machine::connected},
        {QStringLiteral("disconnected"), &Machine::disconnected},
        {QStringLiteral("error"), &Machine::errorOccured},
        {QStringLiteral("alarm"), &Machine::alarmOccured},
        {QStringLiteral("warning"), &Machine::warningRaised},
        {QStringLiteral("cleared"), &Machine::alarmCleared},
    };
    // An unknown name gives a null pointer. QVERIFY2 then records the failure with that name and
    // returns from this helper, so the null pointer is not called.
    const auto signal = inputs.value(input);
    QVERIFY2(signal, qPrintable(input));
    (machine.*signal)();
}

// The machine handles inputs through its own event queue; a few rounds of
// posted events let every queued step run.
void settle()
{
    for (int round = 0; round < 5; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Converts to int so that the recorded colours can be compared with the integer lists of the test
// table.
QList<int> colours(const QSignalSpy &spy)
{
    QList<int> values;
    for (const QList<QVariant> &arguments : spy)
        values.append(int(arguments.at(0).value<Led>()));
    return values;
}

} // namespace

class TestDeviceConnectorStateMachine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void redBeforeStart();
    void startShowsGrayThenStarted();
    void transitions_data();
    void transitions();
    void sameColourIsNotifiedOnce();
    void metaTypeName();
};

void TestDeviceConnectorStateMachine::redBeforeStart()
{
    Machine machine(nullptr);
    QSignalSpy changes(&machine, &Machine::ledStateChanged);
    QCOMPARE(machine.ledState(), Machine::Red);
    // Before start() the machine takes no input: the colour stays Red and no change is announced.
    machine.connected();
    settle();
    QCOMPARE(machine.ledState(), Machine::Red);
    QVERIFY(changes.isEmpty());
}

void TestDeviceConnectorStateMachine::startShowsGrayThenStarted()
{
    Machine machine(nullptr);
    QStringList events;
    // Destroyed before events, which breaks the connections while the list captured by reference
    // still exists.
    QObject context;
    connect(&machine, &Machine::ledStateChanged, &context,
            [&events](Led led) { events.append(QStringLiteral("led %1").arg(int(led))); });
    connect(&machine, &Machine::started, &context, [&events] { events.append(QStringLiteral("started")); });
    QSignalSpy started(&machine, &Machine::started);

    machine.start();
    // Nothing happens before control returns to the event loop.
    QVERIFY(events.isEmpty());
    QVERIFY(started.wait(5000));
    // Gray has the number 0, and its notification comes before started, so a listener to started
    // can already read the right colour.
    QCOMPARE(events, (QStringList{"led 0", "started"}));
    QCOMPARE(machine.ledState(), Machine::Gray);
}

void TestDeviceConnectorStateMachine::transitions_data()
{
    QTest::addColumn<QStringList>("inputs");
    // Colours notified after the start's Gray.
    QTest::addColumn<QList<int>>("expected");

    const int gray = Machine::Gray, red = Machine::Red, yellow = Machine::Yellow,
              green = Machine::Green;

    QTest::newRow("connect shows ok") << QStringList{"connected"} << QList<int>{green};
    QTest::newRow("ok warning alarm cleared")
        << QStringList{"connected", "warning", "alarm", "cleared"}
        << QList<int>{green, yellow, red, green};
    QTest::newRow("ok to alarm") << QStringList{"connected", "alarm"} << QList<int>{green, red};
    QTest::newRow("alarm to warning") << QStringList{"connected", "alarm", "warning"}
                                      << QList<int>{green, red, yellow};
    QTest::newRow("alarm cleared") << QStringList{"connected", "alarm", "cleared"}
                                   << QList<int>{green, red, green};
    QTest::newRow("warning cleared") << QStringList{"connected", "warning", "cleared"}
                                     << QList<int>{green, yellow, green};
    QTest::newRow("disconnect from ok") << QStringList{"connected", "disconnected"}
                                        << QList<int>{green, gray};
    QTest::newRow("error from ok") << QStringList{"connected", "error"} << QList<int>{green, gray};
    // The error leaves the colour at Gray, so nothing is notified until connected turns it green.
    QTest::newRow("error from disconnected, reconnect ok") << QStringList{"error", "connected"}
                                                           << QList<int>{green};
    // Connected gives green, alarm red, disconnected gray; the second connected goes back to red
    // instead of green, because the alarm state was remembered.
    QTest::newRow("reconnect restores red")
        << QStringList{"connected", "alarm", "disconnected", "connected"}
        << QList<int>{green, red, gray, red};
    QTest::newRow("reconnect restores yellow")
        << QStringList{"connected", "warning", "disconnected", "connected"}
        << QList<int>{green, yellow, gray, yellow};
    QTest::newRow("reconnect after error restores red")
        << QStringList{"connected", "alarm", "error", "connected"}
        << QList<int>{green, red, gray, red};
    // While in error a disconnect does nothing, so gray appears once and yellow is still
    // remembered.
    QTest::newRow("error ignores disconnect, reconnect restores yellow")
        << QStringList{"connected", "warning", "error", "disconnected", "connected"}
        << QList<int>{green, yellow, gray, yellow};
    QTest::newRow("error ignores disconnect and alarms")
        << QStringList{"connected", "error", "disconnected", "alarm", "warning", "error", "connected"}
        << QList<int>{green, gray, green};
    // Inputs that arrive while disconnected are dropped, so the first connection starts green and
    // not red or yellow.
    QTest::newRow("alarm while disconnected is not remembered")
        << QStringList{"alarm", "warning", "cleared", "disconnected", "connected"}
        << QList<int>{green};
    QTest::newRow("cleared in ok changes nothing") << QStringList{"connected", "cleared"}
                                                   << QList<int>{green};
    QTest::newRow("repeated inputs change nothing")
        << QStringList{"connected", "connected", "warning", "warning", "alarm", "alarm"}
        << QList<int>{green, yellow, red};
    // What is remembered is the state at the moment of disconnecting: the alarm was cleared by
    // then, so green returns, not red.
    QTest::newRow("cleared alarm is resumed as ok")
        << QStringList{"connected", "alarm", "cleared", "disconnected", "connected"}
        << QList<int>{green, red, green, gray, green};
}

void TestDeviceConnectorStateMachine::transitions()
{
    QFETCH(QStringList, inputs);
    QFETCH(QList<int>, expected);

    Machine machine(nullptr);
    QSignalSpy started(&machine, &Machine::started);
    machine.start();
    QVERIFY(started.wait(5000));

    // Created after the start, so the initial Gray is not recorded and expected begins with the
    // effect of the inputs.
    QSignalSpy changes(&machine, &Machine::ledStateChanged);
    for (const QString &input : inputs) {
        emitInput(machine, input);
        // Each input is settled before the next one, so that its transition starts from a finished
        // state.
        settle();
    }
    QCOMPARE(colours(changes), expected);
    // constLast() needs a non-empty list, so each row must expect at least one colour.
    QCOMPARE(int(machine.ledState()), expected.constLast());
}

void TestDeviceConnectorStateMachine::sameColourIsNotifiedOnce()
{
    Machine machine(nullptr);
    QSignalSpy changes(&machine, &Machine::ledStateChanged);
    machine.setLedState(Machine::Yellow);
    machine.setLedState(Machine::Yellow);
    QCOMPARE(colours(changes), QList<int>{Machine::Yellow});
    // A write through the property system must notify like the setter: Yellow once and Green once
    // make two signals.
    machine.setProperty("ledState", QVariant::fromValue(Machine::Green));
    QCOMPARE(machine.ledState(), Machine::Green);
    QCOMPARE(changes.size(), 2);
}

void TestDeviceConnectorStateMachine::metaTypeName()
{
    const QMetaType type = QMetaType::fromName("DeviceConnectorStateMachine::LedState");
    QVERIFY(type.isValid());
    QCOMPARE(type, QMetaType::fromType<Led>());
}

QTEST_GUILESS_MAIN(TestDeviceConnectorStateMachine)
#include "tst_deviceconnectorstatemachine.moc"
