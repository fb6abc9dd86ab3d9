// Every answer of an Ardenix50 goes through a converter built for it (with
// its mapping category) and every stored report through the PDF path
// builder; a device that is collecting its whole history does both for each
// of thousands of reports, so each must stay far below the report cycle.
#include "ax50devicedataconverter.h"
#include "ax50deviceendpoints.h"
#include "ax50reportfilepath.h"

#include <benchmark/benchmark.h>

#include <QDateTime>

namespace {

const QByteArray infoAnswer = R"({"name": "DeviceInfo", "object": {"CPU version": "1.2.3", "MB version": "4.5",
    "name": "Ardenix50", "ref": "6120000001", "sn": "AX50-0001"}})";
const QByteArray reportAnswer = R"({"name": "Report", "object": {"lot": 4711, "startTime": "20240305143000",
    "programName": "Universal 134", "date": "2024-03-05T10:00:00", "deviceSn": "AX50-0001",
    "phases": [1, 2, 3, 4, 5, 6, 7, 8], "temperature": 134.2, "pressure": 3040}})";

void parseAndConvertInformation(benchmark::State &state)
{
    for (auto _ : state) {
        const QVariantMap answer = AX50::parseEnvelope(infoAnswer, QStringLiteral("DeviceInfo"), nullptr);
        const QVariantMap meta = AX50DeviceDataConverter(new AX50DeviceDataMetaSelector).convert(answer);
        const QVariantMap values = AX50DeviceDataConverter(new AX50DeviceDataValueSelector).convert(answer);
        benchmark::DoNotOptimize(meta);
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(parseAndConvertInformation);

void parseAndConvertReport(benchmark::State &state)
{
    for (auto _ : state) {
        const QVariantMap answer = AX50::parseEnvelope(reportAnswer, QStringLiteral("Report"), nullptr);
        benchmark::DoNotOptimize(AX50DeviceDataConverter(new AX50DeviceDataValueSelector).convert(answer));
    }
}
BENCHMARK(parseAndConvertReport);

void reportFilePath(benchmark::State &state)
{
    const QVariantMap report = AX50::parseEnvelope(reportAnswer, QStringLiteral("Report"), nullptr)
                                   .value(QStringLiteral("object"))
                                   .toMap();
    const QDateTime now = QDateTime::currentDateTime();
    for (auto _ : state)
        benchmark::DoNotOptimize(AX50ReportFilePath::forReport(QStringLiteral("/var/lib/docs"), report, 4711, now));
}
BENCHMARK(reportFilePath);

} // namespace

BENCHMARK_MAIN();
