/*
 * Checks which state a ThingStateMap names as the worst of its things and when it emits
 * worstThingStateChanged. Two table-driven tests feed a fresh map, by updates or by a removal, and
 * compare both the final state and the emitted sequence, so a superfluous signal fails as surely
 * as a missing one. A third test covers replacing the whole map. No event loop runs before the
 * comparisons: only signals emitted inside the calls count.
 */
#include "thingstatemap.h"

#include <QSignalSpy>
#include <QTest>

using States = QMap<QString, QString>;
using Updates = QList<QPair<QString, QString>>;

class TestThingStateMap : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void worstState_data();
    void worstState();
    void replacingTheMapAlwaysReports();
    void removedThingLeavesTheWorstState_data();
    void removedThingLeavesTheWorstState();
};

void TestThingStateMap::worstState_data()
{
    QTest::addColumn<States>("initial");
    QTest::addColumn<Updates>("updates");
    QTest::addColumn<QString>("worst");
    // Emissions of the updates only, in order.
    QTest::addColumn<QStringList>("emitted");

    QTest::newRow("empty") << States() << Updates() << "none" << QStringList();
    QTest::newRow("red beats green") << States{{"a", "green"}, {"b", "red"}} << Updates{{"c", "yellow"}} << "red"
                                     << QStringList();
    // Five updates give four emissions: "none" for a leaves the worst state unchanged, then each
    // later thing outranks those before it.
    QTest::newRow("full order") << States() << Updates{{"a", "none"}, {"b", "gray"}, {"c", "green"}, {"d", "yellow"}, {"e", "red"}}
                                << "red" << QStringList{"gray", "green", "yellow", "red"}; // "none" is the empty map's state
    QTest::newRow("capitals stored in lower case") << States() << Updates{{"a", "RED"}} << "red" << QStringList{"red"};
    QTest::newRow("unknown ranks below none") << States{{"a", "offline"}, {"b", "none"}} << Updates() << "none"
                                              << QStringList();
    QTest::newRow("single unknown") << States{{"a", "offline"}} << Updates() << "offline" << QStringList();
    // QMap iterates by key, not in the order written here, so a's "offline" comes before b's
    // "paused".
    QTest::newRow("unknowns: first in key order") << States{{"b", "paused"}, {"a", "offline"}} << Updates() << "offline"
                                                  << QStringList();
    QTest::newRow("empty text ranks lowest") << States{{"a", ""}, {"b", "gray"}} << Updates() << "gray" << QStringList();
    QTest::newRow("same state again") << States{{"a", "yellow"}} << Updates{{"a", "yellow"}} << "yellow" << QStringList();
    // The worst state is taken over all things, not just raised: once a turns from red to green,
    // green is the worst left.
    QTest::newRow("improvement is reported") << States{{"a", "red"}, {"b", "green"}} << Updates{{"a", "green"}}
                                             << "green" << QStringList{"green"};
    QTest::newRow("tie keeps smallest id") << States{{"b", "red"}} << Updates{{"a", "red"}} << "red" << QStringList();
    // Unlike an update, setThingStates() keeps "RED" as given; it then matches no known state and
    // ranks below green.
    QTest::newRow("initial list is not lower-cased") << States{{"a", "RED"}, {"b", "green"}} << Updates() << "green"
                                                     << QStringList();
}

void TestThingStateMap::worstState()
{
    // The alias is needed: the comma in QMap<QString, QString> would split the macro's arguments.
    QFETCH(States, initial);
    QFETCH(Updates, updates);
    QFETCH(QString, worst);
    QFETCH(QStringList, emitted);

    ThingStateMap map(nullptr);
    if (!initial.isEmpty())
        map.setThingStates(initial);
    // Attached after the initial map is set, because setThingStates() emits too and would add an
    // entry the rows don't list.
    QSignalSpy spy(&map, &ThingStateMap::worstThingStateChanged);
    for (const auto &update : updates)
        map.updateThingState(update.first, update.second);

    QCOMPARE(map.worstThingState(), worst);
    QStringList seen;
    for (const auto &args : spy)
        seen << args.first().toString();
    QCOMPARE(seen, emitted);
}

void TestThingStateMap::replacingTheMapAlwaysReports()
{
    ThingStateMap map(nullptr);
    QSignalSpy spy(&map, &ThingStateMap::worstThingStateChanged);
    // Emits "none" although a new map's worst state is already "none": a replacement reports even
    // without a change, as the repeated green below does.
    map.setThingStates({});
    map.setThingStates({{"a", "green"}});
    map.setThingStates({{"a", "green"}});
    // A thing deleted in the cloud keeps its share until the next replacement.
    map.updateThingState("b", "red");
    // The new map has no b, so its red goes and green is reported.
    map.setThingStates({{"a", "green"}});
    QStringList seen;
    for (const auto &args : spy)
        seen << args.first().toString();
    // The parentheses keep the commas of the braced list from splitting the macro's arguments.
    QCOMPARE(seen, (QStringList{"none", "green", "green", "red", "green"}));
}

void TestThingStateMap::removedThingLeavesTheWorstState_data()
{
    QTest::addColumn<States>("initial");
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QString>("worst");
    QTest::addColumn<QStringList>("emitted");

    QTest::newRow("worst thing goes") << States{{"a", "green"}, {"b", "red"}, {"c", "yellow"}} << "b" << "yellow"
                                      << QStringList{"yellow"};
    QTest::newRow("milder thing goes") << States{{"a", "green"}, {"b", "red"}} << "a" << "red" << QStringList();
    QTest::newRow("last thing goes") << States{{"a", "red"}} << "a" << "none" << QStringList{"none"};
    QTest::newRow("tie: the other keeps it") << States{{"a", "red"}, {"b", "red"}} << "a" << "red" << QStringList();
    QTest::newRow("unknown id") << States{{"a", "gray"}} << "zz" << "gray" << QStringList();
    // "offline" ranks below "none", so it becomes the worst state only when b has gone and nothing
    // else is left.
    QTest::newRow("unknown state falls back") << States{{"a", "offline"}, {"b", "none"}} << "b" << "offline"
                                              << QStringList{"offline"};
}

void TestThingStateMap::removedThingLeavesTheWorstState()
{
    QFETCH(States, initial);
    QFETCH(QString, removed);
    QFETCH(QString, worst);
    QFETCH(QStringList, emitted);

    ThingStateMap map(nullptr);
    map.setThingStates(initial);
    // Created after the initial map is set, so that the spy holds only what removeThing() emits.
    QSignalSpy spy(&map, &ThingStateMap::worstThingStateChanged);
    map.removeThing(removed);
    QCOMPARE(map.worstThingState(), worst);
    QStringList seen;
    for (const auto &args : spy)
        seen << args.first().toString();
    QCOMPARE(seen, emitted);
}

QTEST_GUILESS_MAIN(TestThingStateMap)
#include "tst_thingstatemap.moc"
