// The Modbus connector sends every property list of its device through its
// mapper queue, meta on each (re)connection and values on every poll. With
// 500 properties each call must take the same time however often the queue
// has mapped before: the recipes are rebuilt, never piled up.
#include "mapperqueue.h"
#include "mapperqueuefactory.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Names the built-in table maps, so that its recipes have work to do.
const QStringList mappedNames{"DEV_TYPE", "DEV_SN", "REF", "REF_NAME", "VERSION", "IP_ADDR", "IP_DHCP",
                              "IP_GATEWAYADDR", "IP_NETMASK", "IP_NTP", "IP_NTPADDR", "IP_SYSLOGPORT",
                              "STAT_ONCNT", "STAT_POWERCNT", "CARE_TIMENEXT", "Alarm", "Alarm_Signature",
                              "Alarm_Action", "Alarm_Msg", "Alarm_Id"};

QVariantMap propertyList(int count, bool withMeta, int round = 0)
{
    QVariantMap children;
    const auto add = [&](const QString &name, int i) {
        QVariantMap node{{"value", i + round}};
        if (withMeta) {
            QVariantMap meta{{"meta", i % 3 == 0 ? "Cxxxr2.1_TS" : (i % 3 == 1 ? "uxxxr____TL" : "sxxrr____TI")}};
            if (name == QLatin1String("DEV_TYPE"))
                meta.insert("value", "42");
            node.insert("properties", meta);
        }
        children.insert(name, node);
    };
    for (int i = 0; i < mappedNames.size(); ++i)
        add(mappedNames.at(i), i);
    for (int i = children.size(); i < count; ++i) {
        add(QStringLiteral("prop_%1").arg(i), i);
        if (i % 10 == 0)
            add(QStringLiteral("prop_%1_Max").arg(i), i);
    }
    const QVariantMap section{{"children", children}};
    const QVariantMap root{{"children", QVariantMap{{"properties", section}}}};
    return {{"deviceData", root}};
}

std::unique_ptr<MapperQueue> modbusQueue()
{
    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::AlarmMapperType);
    factory.addMapper(MapperQueueFactory::ParameterConfigMapperType);
    return std::unique_ptr<MapperQueue>(factory.takeMapperQueue());
}

// Meta mapping of 500 properties on a queue that has already mapped the
// same list range(0) times.
void mapMetaAfterRepeats(benchmark::State &state)
{
    const QVariantMap meta = propertyList(500, true);
    auto queue = modbusQueue();
    for (int i = 0; i < state.range(0); ++i)
        queue->mapMeta(meta);
    for (auto _ : state)
        benchmark::DoNotOptimize(queue->mapMeta(meta));
}
BENCHMARK(mapMetaAfterRepeats)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Value mapping of 500 properties after range(0) meta mappings.
void mapValueAfterRepeats(benchmark::State &state)
{
    const QVariantMap meta = propertyList(500, true);
    const QVariantMap values = propertyList(500, false);
    auto queue = modbusQueue();
    queue->mapMeta(meta);
    for (int i = 0; i < state.range(0); ++i)
        queue->mapMeta(meta);
    for (auto _ : state)
        benchmark::DoNotOptimize(queue->mapValue(values));
}
BENCHMARK(mapValueAfterRepeats)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A poll cycle as the connector runs it: changing values, mapped again and again.
void pollCycle(benchmark::State &state)
{
    auto queue = modbusQueue();
    queue->mapMeta(propertyList(500, true));
    QList<QVariantMap> rounds;
    for (int round = 0; round < 4; ++round)
        rounds.append(propertyList(500, false, round));
    int round = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(queue->mapValue(rounds.at(round++ % rounds.size())));
}
BENCHMARK(pollCycle)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
