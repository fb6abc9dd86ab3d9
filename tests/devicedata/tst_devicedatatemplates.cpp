/*
 * Checks which default values device data templates yield for a type, or a chain of types, under a
 * given scope. The table-driven tests go through DeviceDataHelper, which finds its templates
 * without being told a directory, and compare the result with expected JSON after both sides pass
 * through compact. The tests for broken input and late files write templates into a temporary
 * directory and hand that path to DeviceDataTemplateLoader. Since a parsed template outlives its
 * file in the loader's cache, the remaining tests pin down how that cache treats missing files,
 * scopes and concurrent threads.
 */
#include "devicedatahelper.h"
#include "devicedatatemplateloader.h"
#include "devicedatatestutil.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <vector>

using namespace DeviceDataTest;

// QtTest pairs each slot ending in _data with the slot of the same name without the suffix and
// runs the latter once per row. A renamed test therefore needs its _data slot renamed with it, or
// QFETCH finds no columns.
class TestDeviceDataTemplates : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults_data();
    void defaults();
    void singleTemplate_data();
    void singleTemplate();
    void malformedTemplates_data();
    void malformedTemplates();
    void missingFileIsRetried();
    void scopesAreSeparateCacheEntries();
    void concurrentLoadsAgree();
};

void TestDeviceDataTemplates::defaults_data()
{
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("expected");

    // The order is base first, then the derived type: where both supply a key, the later one wins,
    // as "type" shows in the meta row.
    const QStringList number{"DeviceData", "NumberDeviceData"};
    // A fragment without outer braces, since the content and meta rows both place it in the middle
    // of a larger object.
    const char *numberProperties = R"("properties": {"enabled": true, "max": null, "min": null, "precision": 0,
        "ranges": [], "readScope": "Unknown", "step": null, "type": "ParameterNumber", "unit": "",
        "widget": "Unknown", "writeScope": "Unknown"})";

    QTest::newRow("number content")
            << number << "content"
            << compact(QByteArray(R"({"config": {"flush": null}, "id": null, )").append(numberProperties).append(
                       R"(, "transaction": {"id": null, "state": null, "value": null},
                       "ts-mod-transaction": null, "ts-mod-value": null, "type": "NumberDeviceData", "value": null})")
                               .constData());
    // Narrower than the content row: the config, transaction, value and timestamp keys must be
    // filtered out, which leaves id, properties and type.
    QTest::newRow("number meta")
            << number << "meta"
            << compact(QByteArray(R"({"id": null, )").append(numberProperties).append(R"(, "type": "NumberDeviceData"})")
                               .constData());
    QTest::newRow("number value") << number << "value" << compact(R"({"ts-mod-value": null, "value": null})");
    // The derived template gives nothing for this scope, so the base's own "DeviceData" stays.
    // Under "meta" the same chain ends with "NumberDeviceData".
    QTest::newRow("number type keeps base type") << number << "type" << compact(R"({"type": "DeviceData"})");
    QTest::newRow("plain config") << QStringList{"DeviceData"} << "config" << compact(R"({"config": {"flush": null}})");
    QTest::newRow("plain transaction")
            << QStringList{"DeviceData"} << "transaction"
            << compact(R"({"transaction": {"id": null, "state": null, "value": null}, "ts-mod-transaction": null})");
    QTest::newRow("group meta-value")
            << QStringList{"DeviceData", "GroupDeviceData"} << "meta-value"
            << compact(R"({"properties": null, "type": "GroupDeviceData"})");
    // Objects are merged key by key and not replaced: the base alone gives config only flush (see
    // "plain config"), and the derived type adds interval beside it.
    QTest::newRow("property config")
            << QStringList{"DeviceData", "PropertyDeviceData"} << "config"
            << compact(R"({"config": {"flush": null, "interval": null}})");
    QTest::newRow("option meta")
            << QStringList{"DeviceData", "OptionDeviceData"} << "meta"
            << compact(R"({"id": null, "properties": {"enabled": true, "options": [], "readScope": "Unknown",
                "type": "ParameterOption", "widget": "Unknown", "writeScope": "Unknown"}, "type": "OptionDeviceData"})");
    QTest::newRow("toggle meta")
            << QStringList{"DeviceData", "GroupToggleDeviceData"} << "meta"
            << compact(R"({"id": null, "properties": {"enabled": true, "readScope": "Unknown", "toggleElementId": "",
                "type": "GroupToggle", "writeScope": "Unknown"}, "type": "GroupToggleDeviceData"})");
    // The headers are a JSON array, so their order counts in the comparison, not just their
    // presence.
    QTest::newRow("message meta")
            << QStringList{"DeviceData", "MessageDeviceData"} << "meta"
            << compact(R"({"id": null, "properties": {"headers": ["code", "level", "msg", "confirmable", "id",
                "alarm_id", "tAdd", "tConf", "tRem"]}, "type": "MessageDeviceData"})");
    QTest::newRow("report config")
            << QStringList{"DeviceData", "ReportDeviceData"} << "config"
            << compact(R"({"config": {"flush": null, "highestReportId": null, "lowestReportId": null}})");
    QTest::newRow("report meta")
            << QStringList{"DeviceData", "ReportDeviceData"} << "meta"
            << compact(R"({"id": null, "properties": {"headers": ["tAdd", "reportData", "id", "status"]},
                "type": "ReportDeviceData"})");
    QTest::newRow("table meta")
            << QStringList{"DeviceData", "TableDeviceData"} << "meta"
            << compact(R"({"id": null, "properties": null, "type": "TableDeviceData"})");
    // No types means no defaults; the base type is not added implicitly.
    QTest::newRow("empty list") << QStringList{} << "content" << compact("{}");
    // A type without a template must not void the chain: the result is what DeviceData gives.
    QTest::newRow("unknown type is skipped")
            << QStringList{"DeviceData", "NoSuchDeviceData"} << "value"
            << compact(R"({"ts-mod-value": null, "value": null})");
    // An unknown scope selects nothing here, while an empty scope lifts the filter (see
    // singleTemplate_data).
    QTest::newRow("scope nobody names") << QStringList{"DeviceData"} << "nothing" << compact("{}");
    QTest::newRow("tree frame in every scope") << QStringList{"Tree"} << "value" << compact(R"({"children": null})");
}

void TestDeviceDataTemplates::defaults()
{
    QFETCH(QStringList, types);
    QFETCH(QString, scope);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::schemaDefaults(types, scope)), expected);
}

// These rows use the overload for one type name, which does not merge in the base:
// ParameterDeviceData comes back without the id and config keys that DeviceData would bring to a
// chain.
void TestDeviceDataTemplates::singleTemplate_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty scope selects every key")
            << "ParameterDeviceData" << ""
            << compact(R"({"properties": {"enabled": true, "readScope": "Unknown", "type": "",
                "writeScope": "Unknown"}, "type": "ParameterDeviceData", "value": null})");
    QTest::newRow("tree frame") << "Tree" << "" << compact(R"({"children": null})");
    QTest::newRow("value item value")
            << "ValueDeviceData" << "value" << compact(R"({"value": null})");
    QTest::newRow("property meta-value")
            << "PropertyDeviceData" << "meta-value"
            << compact(R"({"properties": {"meta": "", "number": "", "type": "", "value": ""},
                "type": "PropertyDeviceData"})");
}

void TestDeviceDataTemplates::singleTemplate()
{
    QFETCH(QString, type);
    QFETCH(QString, scope);
    QFETCH(QByteArray, expected);
    QCOMPARE(compact(DeviceDataHelper::schemaDefaults(type, scope)), expected);
}

void TestDeviceDataTemplates::malformedTemplates_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QByteArray>("expected");

    // Unparsable text yields an empty map, the same answer as a missing file.
    QTest::newRow("not json") << QByteArray("{ broken") << "" << compact("{}");
    QTest::newRow("root not an object schema") << QByteArray(R"({"type": "string", "properties": {}})") << ""
                                               << compact("{}");
    // The level is taken whole or not at all: "a" is valid, yet it goes because its sibling "b" is
    // the number 5.
    QTest::newRow("one key schema not an object empties the level")
            << QByteArray(R"({"type": "object", "properties": {"a": {"type": "string", "default": "x"}, "b": 5}})")
            << "" << compact("{}");
    // The damage stays at its own depth: "bad" empties "o", but "o" itself and its valid sibling
    // "a" remain.
    QTest::newRow("nested level empties alone")
            << QByteArray(R"({"type": "object", "properties": {"a": {"type": "string", "default": "x"},
                "o": {"type": "object", "properties": {"bad": 1}}}})")
            << "" << compact(R"({"a": "x", "o": {}})");
    // The defaults 1, 2 and 3 are dropped, but the keys stay with null, so a reader still finds
    // them.
    QTest::newRow("unknown value type and variant are null")
            << QByteArray(R"({"type": "object", "properties": {"a": {"type": "date", "default": 1},
                "v": {"type": "variant", "default": 2}, "n": {"default": 3}}})")
            << "" << compact(R"({"a": null, "n": null, "v": null})");
    // Filtering needs a list. The plain string "value" on "a" is ignored, so "a" appears even
    // under "config", while the list on "b" excludes it.
    QTest::newRow("scope that is no list selects")
            << QByteArray(R"({"type": "object", "properties": {"a": {"type": "integer", "scope": "value", "default": 1},
                "b": {"type": "integer", "scope": ["meta"], "default": 2}}})")
            << "config" << compact(R"({"a": 1})");
    // "o" names no scope and is kept, but the filter still applies to its children: "in" stays and
    // "out" goes.
    QTest::newRow("nested scope honoured")
            << QByteArray(R"({"type": "object", "properties": {"o": {"type": "object", "properties": {
                "in": {"type": "integer", "default": 1, "scope": ["value"]},
                "out": {"type": "integer", "default": 2, "scope": ["meta"]}}}}})")
            << "value" << compact(R"({"o": {"in": 1}})");
}

void TestDeviceDataTemplates::malformedTemplates()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, scope);
    QFETCH(QByteArray, expected);

    // Each row writes the same type name, Item, so a directory of its own is what keeps it from
    // being answered with the template cached for an earlier row.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile out(dir.filePath("Item.json"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(file);
    // Closing flushes the buffered bytes; the loader opens the file by its path and might
    // otherwise find it empty.
    out.close();
    QCOMPARE(compact(DeviceDataTemplateLoader::load(dir.path(), "Item", scope)), expected);
}

void TestDeviceDataTemplates::missingFileIsRetried()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The empty answer for a missing file must not be cached, or the load after the file is
    // written would still return nothing.
    QVERIFY(DeviceDataTemplateLoader::load(dir.path(), "Late", "").isEmpty());

    QFile out(dir.filePath("Late.json"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(R"({"type": "object", "properties": {"k": {"type": "string", "default": "v"}}})");
    out.close();
    QCOMPARE(compact(DeviceDataTemplateLoader::load(dir.path(), "Late", "")), compact(R"({"k": "v"})"));

    // Once loaded, the parsed template is served from the cache.
    QVERIFY(QFile::remove(dir.filePath("Late.json")));
    QCOMPARE(compact(DeviceDataTemplateLoader::load(dir.path(), "Late", "")), compact(R"({"k": "v"})"));

    // A chain is kept once all its templates exist, also when one of them
    // has nothing for the scope; until then it is merged anew.
    QFile base(dir.filePath("Base.json"));
    QVERIFY(base.open(QIODevice::WriteOnly));
    // "b" belongs to meta alone, so Base exists but contributes nothing under "value". That
    // differs from Later, whose file is missing at first.
    base.write(R"({"type": "object", "properties": {"b": {"type": "string", "scope": ["meta"]}}})");
    base.close();
    QCOMPARE(compact(DeviceDataTemplateLoader::chainDefaults(dir.path(), {"Base", "Later"}, "value")), compact("{}"));
    QFile later(dir.filePath("Later.json"));
    QVERIFY(later.open(QIODevice::WriteOnly));
    later.write(R"({"type": "object", "properties": {"l": {"type": "string", "scope": ["value"], "default": "w"}}})");
    later.close();
    QCOMPARE(compact(DeviceDataTemplateLoader::chainDefaults(dir.path(), {"Base", "Later"}, "value")),
             compact(R"({"l": "w"})"));
    QVERIFY(QFile::remove(dir.filePath("Later.json")));
    QCOMPARE(compact(DeviceDataTemplateLoader::chainDefaults(dir.path(), {"Base", "Later"}, "value")),
             compact(R"({"l": "w"})"));
}

void TestDeviceDataTemplates::scopesAreSeparateCacheEntries()
{
    const QVariantMap meta = DeviceDataHelper::schemaDefaults("DeviceData", "meta");
    const QVariantMap value = DeviceDataHelper::schemaDefaults("DeviceData", "value");
    // Makes sure the two scopes really differ; otherwise the next comparison could not notice one
    // entry overwriting the other.
    QVERIFY(meta != value);
    QCOMPARE(DeviceDataHelper::schemaDefaults("DeviceData", "meta"), meta);
}

void TestDeviceDataTemplates::concurrentLoadsAgree()
{
    const QStringList scopes{"content", "config", "value", "meta", "transaction", "type", "meta-value", ""};
    const QStringList types{"DeviceData", "NumberDeviceData", "OptionDeviceData", "ReportDeviceData"};
    // The workers just count; the check that can fail the test runs in the main thread once they
    // have finished.
    std::atomic<int> mismatches{0};
    std::vector<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop changes t while threads are running, so each takes its own copy. The lists and
        // the counter are shared by reference and must outlive the threads.
        threads.push_back(QThread::create([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (const QString &scope : scopes) {
                    // The index shifts the types between threads: in round 0, threads 0 to 3 pair
                    // the base with types 0 to 3, and in round 1 thread 3 wraps round to type 0.
                    // Uncached and cached requests can thus overlap.
                    const QVariantMap a = DeviceDataHelper::schemaDefaults(QStringList{types.at(0), types.at((round + t) % 4)}, scope);
                    const QVariantMap b = DeviceDataHelper::schemaDefaults(QStringList{types.at(0), types.at((round + t) % 4)}, scope);
                    // Compares two answers to the same request, so it detects an unstable result;
                    // the right contents are checked by the table-driven tests.
                    if (a != b)
                        ++mismatches;
                }
            }
        }));
        threads.back()->start();
    }
    for (QThread *thread : threads) {
        // The wait is bounded so that a deadlock in the loader fails the test instead of hanging
        // it. It must also come before the delete, since destroying a running QThread aborts the
        // program.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    QCOMPARE(mismatches.load(), 0);
}

QTEST_GUILESS_MAIN(TestDeviceDataTemplates)
#include "tst_devicedatatemplates.moc"
