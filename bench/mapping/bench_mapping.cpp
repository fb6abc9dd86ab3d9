// The parameter config mapper asks the table for a device's items every time
// it builds its recipes, and the meta behaviours decode meta strings per item;
// both must stay cheap once the table is cached.
#include "parametermappingsloader.h"
#include "propertymetainformation.h"

#include <benchmark/benchmark.h>

namespace {

QVariantMap deviceWithProperties(int count)
{
    QVariantMap children;
    children.insert(QStringLiteral("DEV_TYPE"),
                    QVariantMap{{QStringLiteral("properties"),
                                 QVariantMap{{QStringLiteral("value"), QStringLiteral("42")}}}});
    for (int i = 0; i < count; ++i)
        children.insert(QStringLiteral("prop_%1").arg(i), QVariantMap{});
    children.insert(QStringLiteral("DEV_SN"), QVariantMap{});
    const QVariantMap properties{{QStringLiteral("children"), children}};
    return {{QStringLiteral("deviceData"),
             QVariantMap{{QStringLiteral("children"),
                          QVariantMap{{QStringLiteral("properties"), properties}}}}}};
}

void loadForDevice(benchmark::State &state)
{
    const QVariantMap data = deviceWithProperties(int(state.range(0)));
    ParameterMappingsLoader loader(nullptr);
    loader.load(data); // fills the cache outside the timing
    for (auto _ : state)
        benchmark::DoNotOptimize(loader.load(data));
}
BENCHMARK(loadForDevice)->Arg(50)->Arg(500);

void decodeMetaString(benchmark::State &state)
{
    const PropertyMetaInformation meta(QStringLiteral("fxxxr3.1_TS_4"));
    for (auto _ : state) {
        benchmark::DoNotOptimize(meta.type());
        benchmark::DoNotOptimize(meta.accessLevel(PropertyMetaInformation::UserAccess));
        benchmark::DoNotOptimize(meta.precision());
        benchmark::DoNotOptimize(meta.widgetType());
        benchmark::DoNotOptimize(meta.uiHints());
    }
}
BENCHMARK(decodeMetaString);

} // namespace

BENCHMARK_MAIN();
