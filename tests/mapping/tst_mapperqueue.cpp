/*
 * Checks the order in which MapperQueue calls its mappers, and that it neither owns them nor keeps
 * deleted ones. Each tracing mapper adds its name to a list inside the data, so the result of one
 * operation shows who ran and when: append order for meta, value, state and read, reverse order
 * for transaction. The tables carry the operation as a member pointer, which lets one test body
 * serve five operations.
 */
#include "mapperqueue.h"

#include <QPointer>
#include <QTest>

namespace {

// Appends its name to the list at deviceData.trace for every operation, so
// that the order in which a queue calls its mappers shows in the result.
class TracingMapper : public AbstractMapper
{
    Q_OBJECT
public:
    TracingMapper(const QString &name, QObject *parent = nullptr) : AbstractMapper(parent), m_name(name) {}

public slots:
    QVariantMap mapMeta(QVariantMap data) override { return trace(data, "meta"); }
    QVariantMap mapValue(QVariantMap data) override { return trace(data, "value"); }
    QVariantMap mapTransaction(QVariantMap data) override { return trace(data, "transaction"); }
    QVariantMap mapTransactionState(QVariantMap data) override { return trace(data, "state"); }
    QVariantMap mapTransactionRead(QVariantMap data) override { return trace(data, "read"); }

private:
    // The nested map and list come out of their QVariants as copies, so each has to be inserted
    // again after the change, from the inside out.
    QVariantMap trace(QVariantMap data, const QString &operation) const
    {
        QVariantMap root = data.value("deviceData").toMap();
        QStringList trace = root.value("trace").toStringList();
        trace.append(m_name + ":" + operation);
        root.insert("trace", trace);
        data.insert("deviceData", root);
        return data;
    }
    QString m_name;
};

// A mapper that keeps the base class's read-back.
class ValueOnlyMapper : public AbstractMapper
{
    Q_OBJECT
public:
    using AbstractMapper::AbstractMapper;
public slots:
    QVariantMap mapMeta(QVariantMap data) override { return data; }
    // Returns a map unlike its input, so that a base read-back that went through mapValue would
    // show in the result.
    QVariantMap mapValue(QVariantMap data) override { return {{"deviceData", QVariantMap{{"x", 1}}}}; }
    QVariantMap mapTransaction(QVariantMap data) override { return data; }
    QVariantMap mapTransactionState(QVariantMap data) override { return data; }
};

using Operation = QVariantMap (AbstractMapper::*)(QVariantMap);

// Carries no trace, so a traced list starts empty, and has a child whose survival can be checked.
const QVariantMap input{{"deviceData", QVariantMap{{"children", QVariantMap{{"a", 1}}}}}};

QStringList traceOf(const QVariantMap &data)
{
    return data.value("deviceData").toMap().value("trace").toStringList();
}

} // namespace

// Lets test columns and QFETCH carry the member pointer. The macro specialises a Qt template and
// must therefore stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Operation)

class TestMapperQueue : public QObject
{
    Q_OBJECT
private slots:
    void emptyQueuePassesThrough_data();
    void emptyQueuePassesThrough();
    void orderPerOperation_data();
    void orderPerOperation();
    void nullIgnoredAndDuplicatesRunTwice();
    void nestedQueue();
    void deletedMapperDropsOut();
    void baseReadBackPassesThrough();
};

void TestMapperQueue::emptyQueuePassesThrough_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::newRow("meta") << Operation(&AbstractMapper::mapMeta);
    QTest::newRow("value") << Operation(&AbstractMapper::mapValue);
    QTest::newRow("transaction") << Operation(&AbstractMapper::mapTransaction);
    QTest::newRow("state") << Operation(&AbstractMapper::mapTransactionState);
    QTest::newRow("read") << Operation(&AbstractMapper::mapTransactionRead);
}

void TestMapperQueue::emptyQueuePassesThrough()
{
    QFETCH(Operation, operation);
    MapperQueue queue;
    // Calling a virtual method through a base member pointer still dispatches to the object's own
    // type, so this runs the queue's override.
    QCOMPARE((queue.*operation)(input), input);
}

void TestMapperQueue::orderPerOperation_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QStringList>("expected");
    // From the device: in append order; toward the device: reversed.
    QTest::newRow("meta") << Operation(&AbstractMapper::mapMeta) << QStringList{"A:meta", "B:meta", "C:meta"};
    QTest::newRow("value") << Operation(&AbstractMapper::mapValue) << QStringList{"A:value", "B:value", "C:value"};
    QTest::newRow("transaction") << Operation(&AbstractMapper::mapTransaction)
                                 << QStringList{"C:transaction", "B:transaction", "A:transaction"};
    QTest::newRow("state") << Operation(&AbstractMapper::mapTransactionState)
                           << QStringList{"A:state", "B:state", "C:state"};
    QTest::newRow("read") << Operation(&AbstractMapper::mapTransactionRead) << QStringList{"A:read", "B:read", "C:read"};
}

void TestMapperQueue::orderPerOperation()
{
    QFETCH(Operation, operation);
    QFETCH(QStringList, expected);

    MapperQueue queue;
    // The queue is also the parent here and deletes the mappers; append() alone would not do that.
    for (const char *name : {"A", "B", "C"})
        queue.append(new TracingMapper(name, &queue));
    const QVariantMap result = (queue.*operation)(input);
    QCOMPARE(traceOf(result), expected);
    // The trace must be the sole change: the rest of the data has to pass through the three
    // mappers unharmed.
    QCOMPARE(result.value("deviceData").toMap().value("children"), input.value("deviceData").toMap().value("children"));
}

void TestMapperQueue::nullIgnoredAndDuplicatesRunTwice()
{
    MapperQueue queue;
    TracingMapper a("A");
    queue.append(nullptr);
    queue.append(&a);
    // The same mapper is appended twice on purpose: the queue does not filter duplicates, so it
    // runs once per entry.
    queue.append(&a);
    QCOMPARE(traceOf(queue.mapValue(input)), (QStringList{"A:value", "A:value"}));
    // Appending does not take the mapper over.
    QCOMPARE(a.parent(), nullptr);
}

void TestMapperQueue::nestedQueue()
{
    MapperQueue outer;
    auto *inner = new MapperQueue(&outer);
    inner->append(new TracingMapper("B", inner));
    inner->append(new TracingMapper("C", inner));
    outer.append(new TracingMapper("A", &outer));
    outer.append(inner);
    QCOMPARE(traceOf(outer.mapValue(input)), (QStringList{"A:value", "B:value", "C:value"}));
    // The reversal works on both levels: the outer queue calls inner before A, and inner calls C
    // before B. An inner queue thus behaves as if its mappers stood in the outer one.
    QCOMPARE(traceOf(outer.mapTransaction(input)), (QStringList{"C:transaction", "B:transaction", "A:transaction"}));
}

void TestMapperQueue::deletedMapperDropsOut()
{
    MapperQueue queue;
    auto *a = new TracingMapper("A", &queue);
    auto *b = new TracingMapper("B", &queue);
    queue.append(a);
    queue.append(b);
    // The queue is not told about the deletion, yet must skip the entry instead of calling a
    // dangling pointer.
    delete a;
    QCOMPARE(traceOf(queue.mapMeta(input)), QStringList{"B:meta"});
}

void TestMapperQueue::baseReadBackPassesThrough()
{
    ValueOnlyMapper mapper;
    QCOMPARE(mapper.mapTransactionRead(input), input);
    MapperQueue queue;
    queue.append(&mapper);
    QCOMPARE(queue.mapTransactionRead(input), input);
}

QTEST_GUILESS_MAIN(TestMapperQueue)
#include "tst_mapperqueue.moc"
