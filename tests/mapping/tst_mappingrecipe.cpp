/*
 * Checks how a mapping spec, its flags and a parameter's meta string decide which behaviours a
 * recipe gets, and how recipes and mapper queues own what they hold. The creator turns a Mapping
 * plus meta text into a recipe, whose behaviours are then identified by their exact class. Further
 * tests run data through a bare recipe and through a config mapper that has no recipes yet,
 * expecting it back unchanged. The factory tests add mappers by type, take the finished queue and
 * follow ownership across take, reset and destruction. Recipes and queues arrive without a parent,
 * so each test holds them in a unique_ptr or deletes them itself.
 */
#include "mapperqueue.h"
#include "mapperqueuefactory.h"
#include "mappingrecipe.h"
#include "parameterconfigmapper.h"
#include "parametermetamappingbehavior.h"

#include "mappertestutil.h"

#include <QPointer>
#include <QTest>

using namespace MapperTest;

namespace {

template<typename T>
bool is(ParameterMappingBehavior *behavior)
{
    // The null test must come first, because typeid on a dereferenced null pointer throws
    // std::bad_typeid. The comparison is on the exact dynamic class, so an object of a class
    // derived from T does not count as T.
    return behavior && typeid(*behavior) == typeid(T);
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data is not a test of its
// own; it fills the rows for the slot of the same name without the suffix.
class TestMappingRecipe : public QObject
{
    Q_OBJECT
private slots:
    void metaBehaviourByType_data();
    void metaBehaviourByType();
    void flags_data();
    void flags();
    void stepsWithoutBehaviourPassThrough();
    void behavioursDieWithTheRecipe();
    void configMapperBeforeMeta();
    void factoryAssemblesInOrder();
    void factoryIgnoresUnknownTypes();
    void factoryTakeAndReset();
};

void TestMappingRecipe::metaBehaviourByType_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("expected");

    QTest::newRow("float property") << R"({"properties": ["p"]})" << "fxxxr2.1_TS" << "Number";
    QTest::newRow("percentage property") << R"({"properties": ["p"]})" << "pxxxr" << "Number";
    QTest::newRow("text property") << R"({"properties": ["p"]})" << "sxxxr" << "Value";
    QTest::newRow("no meta") << R"({"properties": ["p"]})" << "" << "Value";
    // A recognised type in the spec wins over the meta string: "fxxxr" on a property spec would
    // give Number, yet here Option is expected.
    QTest::newRow("option whatever the meta") << R"({"type": "Option"})" << "fxxxr" << "Option";
    // Type names are case-sensitive, and an unrecognised one does not fall back to the meta
    // string. The result is Value, not the Number that "fxxxr" would otherwise select.
    QTest::newRow("option in lower case") << R"({"type": "option"})" << "fxxxr" << "Value";
    QTest::newRow("group toggle") << R"({"type": "GroupToggle"})" << "" << "GroupToggle";
    QTest::newRow("number by table") << R"({"type": "Number"})" << "sxxxr" << "Number";
}

void TestMappingRecipe::metaBehaviourByType()
{
    QFETCH(QString, spec);
    QFETCH(QString, meta);
    QFETCH(QString, expected);

    MappingRecipeCreator creator;
    std::unique_ptr<MappingRecipe> recipe(creator.create(Mapping("deviceData.a.b", json(spec.toUtf8()), {}), meta));
    QVERIFY(!recipe->parent());
    ParameterMappingBehavior *behavior = recipe->metaBehavior();
    const QMap<QString, bool> kinds{
        {"Number", is<NumberParameterMetaMappingBehavior>(behavior)},
        {"Option", is<OptionParameterMetaMappingBehavior>(behavior)},
        {"GroupToggle", is<GroupToggleParameterMetaMappingBehavior>(behavior)},
        {"Value", is<ValueParameterMetaMappingBehavior>(behavior)}};
    // keys(true) collects the name of each kind that matched, so this fails both when no kind
    // matches and when more than one does. A null behaviour gives an empty list.
    QCOMPARE(kinds.keys(true), QStringList{expected});
}

void TestMappingRecipe::flags_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("value"); // "", "default" or "serial"
    QTest::addColumn<bool>("transactions");

    QTest::newRow("none") << QStringList{} << "default" << true;
    QTest::newRow("serial number") << QStringList{"SerialNumber"} << "serial" << true;
    // DontMapValue overrides SerialNumber, so the recipe gets no value behaviour at all. The empty
    // string in the value column stands for that null pointer.
    QTest::newRow("dont map value wins") << QStringList{"SerialNumber", "DontMapValue"} << "" << true;
    QTest::newRow("dont map value in lower case") << QStringList{"dontmapvalue"} << "default" << true;
    QTest::newRow("dont map transactions") << QStringList{"DontMapTransactions"} << "default" << false;
    QTest::newRow("both") << QStringList{"DontMapValue", "DontMapTransactions"} << "" << false;
}

void TestMappingRecipe::flags()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, value);
    QFETCH(bool, transactions);

    MappingRecipeCreator creator;
    std::unique_ptr<MappingRecipe> recipe(
        creator.create(Mapping("deviceData.a.b", json(R"({"properties": ["p"]})"), flags), "sxxxr"));
    if (value.isEmpty())
        QVERIFY(!recipe->valueBehavior());
    else if (value == "serial")
        QVERIFY(is<SerialNumberValueMappingBehavior>(recipe->valueBehavior()));
    else
        QVERIFY(is<DefaultValueMappingBehavior>(recipe->valueBehavior()));
    QCOMPARE(is<DefaultTransactionBehavior>(recipe->transactionBehavior()), transactions);
    QCOMPARE(is<DefaultTransactionResultBehavior>(recipe->resultBehavior()), transactions);
    // is<>() answers false for a null pointer as well as for another class. This line settles
    // which is meant: with DontMapTransactions the transaction behaviour is null, not merely of a
    // different class.
    QCOMPARE(bool(recipe->transactionBehavior()), transactions);
    // Reading stays mapped whatever the flags are, even in the row that sets both of them.
    QVERIFY(is<DefaultTransactionReadBehavior>(recipe->readBehavior()));
}

void TestMappingRecipe::stepsWithoutBehaviourPassThrough()
{
    // Built directly instead of through the creator, so no behaviour has been assigned. Each
    // mapping step must then hand its input back unchanged.
    MappingRecipe recipe(Mapping("deviceData.a.b", json(R"({"properties": ["p"]})"), {}));
    const QVariantMap data = device({{"p", rawProperty(1, "u")}});
    QCOMPARE(recipe.mapMeta(data), data);
    QCOMPARE(recipe.mapValue(data), data);
    QCOMPARE(recipe.mapTransaction(data), data);
    QCOMPARE(recipe.mapTransactionState(data), data);
    QCOMPARE(recipe.mapTransactionRead(data), data);
}

void TestMappingRecipe::behavioursDieWithTheRecipe()
{
    MappingRecipeCreator creator;
    auto *recipe = creator.create(Mapping("deviceData.a.b", json(R"({"properties": ["p"]})"), {}), "u");
    // A QPointer becomes null when its object is destroyed, so it can be tested after the delete,
    // where a raw pointer would dangle.
    QPointer<QObject> meta = recipe->metaBehavior();
    QPointer<QObject> read = recipe->readBehavior();
    QCOMPARE(meta->parent(), recipe);
    delete recipe;
    QVERIFY(meta.isNull() && read.isNull());
}

void TestMappingRecipe::configMapperBeforeMeta()
{
    ParameterConfigMapper mapper;
    // The tree already carries a transaction, but no meta has been mapped and so there are no
    // recipes. The mapper must leave such data untouched in every step.
    const QVariantMap data = json(R"({"deviceData": {"children": {"settings": {"children": {
        "mode": {"transaction": {"id": "1", "state": "Success"}}}}}}})");
    QVERIFY(mapper.recipes().isEmpty());
    QCOMPARE(mapper.mapValue(data), data);
    QCOMPARE(mapper.mapTransaction(data), data);
    QCOMPARE(mapper.mapTransactionState(data), data);
    QCOMPARE(mapper.mapTransactionRead(data), data);
}

void TestMappingRecipe::factoryAssemblesInOrder()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::AlarmMapperType);
    factory.addMapper(MapperQueueFactory::ParameterConfigMapperType);
    factory.addMapper(MapperQueueFactory::MapperQueueType);
    std::unique_ptr<MapperQueue> queue(factory.takeMapperQueue());
    QVERIFY(!queue->parent());
    // children() lists direct children in the order they were added, which makes it a record of
    // the assembly order. The cast below filters out any child that is not a mapper.
    const QObjectList children = queue->children();
    QStringList classes;
    for (const QObject *child : children) {
        if (qobject_cast<const AbstractMapper *>(child))
            classes.append(child->metaObject()->className());
    }
    QCOMPARE(classes, (QStringList{"AlarmMapper", "ParameterConfigMapper", "MapperQueue"}));
    const QVariantMap data = device({{"p", rawProperty(1)}});
    QCOMPARE(queue->mapValue(data), data);
    // Lookup by name yields an invalid type unless the enum is registered under this qualified
    // name, so equality proves the registration.
    QCOMPARE(QMetaType::fromName("MapperQueueFactory::MapperType"), QMetaType::fromType<MapperQueueFactory::MapperType>());
}

void TestMappingRecipe::factoryIgnoresUnknownTypes()
{
    MapperQueueFactory factory;
    // Neither 7 nor -1 may add a mapper, and the factory must still hand out a usable, empty
    // queue.
    factory.addMapper(static_cast<MapperQueueFactory::MapperType>(7));
    factory.addMapper(static_cast<MapperQueueFactory::MapperType>(-1));
    std::unique_ptr<MapperQueue> queue(factory.takeMapperQueue());
    QVERIFY(queue->findChildren<AbstractMapper *>().isEmpty());
}

void TestMappingRecipe::factoryTakeAndReset()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::AlarmMapperType);
    std::unique_ptr<MapperQueue> first(factory.takeMapperQueue());
    // The first take hands over the queue holding the alarm mapper, so the second must return a
    // different queue that starts empty.
    std::unique_ptr<MapperQueue> second(factory.takeMapperQueue());
    QVERIFY(first.get() != second.get());
    QCOMPARE(first->findChildren<AbstractMapper *>().size(), 1);
    QVERIFY(second->findChildren<AbstractMapper *>().isEmpty());

    // The taken queue owns its mappers and outlives the factory's next steps.
    QPointer<AbstractMapper> taken = first->findChild<AbstractMapper *>();
    // This mapper goes into the factory's current queue, which reset() then discards. The queue
    // taken earlier must not notice, and the next take must not contain the mapper.
    factory.addMapper(MapperQueueFactory::ParameterConfigMapperType);
    factory.reset();
    QVERIFY(taken);
    std::unique_ptr<MapperQueue> afterReset(factory.takeMapperQueue());
    QVERIFY(afterReset->findChildren<AbstractMapper *>().isEmpty());
    // This is the unique_ptr's reset, not the factory's: it deletes the taken queue, and its
    // mapper must go with it.
    first.reset();
    QVERIFY(taken.isNull());

    // A factory destroyed with a queue under construction deletes it.
    auto *abandoned = new MapperQueueFactory;
    abandoned->addMapper(MapperQueueFactory::AlarmMapperType);
    delete abandoned;
}

QTEST_GUILESS_MAIN(TestMappingRecipe)
#include "tst_mappingrecipe.moc"
