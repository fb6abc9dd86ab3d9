// JSON text of a device tree, written and read directly against the same
// through QJsonDocument (what every cached device's trees cost at start-up
// and at every flush).
#include "jsontext.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace {

// A tree of 25 items with the kinds of values items hold.
QVariantMap deviceTree()
{
    // The map is built with the same structure on every call, but each id is a fresh random UUID,
    // so two trees differ in content. A UUID's text has a fixed length, so the size of the JSON
    // does not depend on the ids.
    QVariantMap children;
    for (int i = 0; i < 25; ++i) {
        // Every third item holds a double and the others an int: item 3 holds 4.5, item 4 holds 4.
        // That makes 9 doubles and 16 ints among the 25.
        children.insert(QStringLiteral("item%1").arg(i),
                        QVariantMap{{QStringLiteral("children"), QVariantMap()},
                                    {QStringLiteral("id"), QUuid::createUuid().toString()},
                                    {QStringLiteral("type"), QStringLiteral("ValueDeviceData")},
                                    {QStringLiteral("value"), i % 3 == 0 ? QVariant(i * 1.5) : QVariant(i)},
                                    {QStringLiteral("ts-mod-value"), qint64(1797261171254) + i},
                                    {QStringLiteral("properties"),
                                     QVariantMap{{QStringLiteral("enabled"), true},
                                                 {QStringLiteral("readScope"), QStringLiteral("Unknown")},
                                                 {QStringLiteral("unit"), QVariant::fromValue(nullptr)}}}});
    }
    return {{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("children"), children}}}};
}

void BM_WriteDirect(benchmark::State &state)
{
    // The tree is built once before the loop, so only the writing is timed.
    const QVariantMap tree = deviceTree();
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonText::compact(tree));
}

void BM_WriteQJsonDocument(benchmark::State &state)
{
    const QVariantMap tree = deviceTree();
    // The conversion to QJsonObject stays inside the loop, since the direct writer starts from the
    // same QVariantMap and needs no such step.
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument(QJsonObject::fromVariantMap(tree)).toJson(QJsonDocument::Compact));
}

void BM_ReadDirect(benchmark::State &state)
{
    // The input of both read benchmarks is written by JsonText::compact, so both parse text in the
    // same layout.
    const QByteArray json = JsonText::compact(deviceTree());
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonText::object(json));
    // Bytes per iteration times iterations lets the library print a throughput beside the time.
    state.SetBytesProcessed(state.iterations() * json.size());
}

void BM_ReadQJsonDocument(benchmark::State &state)
{
    const QByteArray json = JsonText::compact(deviceTree());
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(json).object().toVariantMap());
    state.SetBytesProcessed(state.iterations() * json.size());
}

} // namespace

BENCHMARK(BM_WriteDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteQJsonDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadQJsonDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
