// A frame is assembled line by line: the cost must grow with the frame's
// size, not with its size times its line count. Building a frame (mapping)
// and converting it to device data run once per received frame.
#include "lumosoftdataframe.h"
#include "lumosoftdevicedataconverter.h"
#include "lumosoftframeparser.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

namespace {

// A frame whose JSON has one short element per line. It announces one byte
// too many, so that the JSON parser (Qt's, not linear in its element count)
// stays out of the figure: what is timed is finding the frame's end.
QList<QByteArray> multiLineFrame(int lines)
{
    QByteArray json = "[\n";
    for (int i = 0; i < lines; ++i)
        json += "\"m" + QByteArray::number(i) + "\"" + (i + 1 < lines ? ",\n" : "\n");
    json += "]";
    const QByteArray frame = "M;" + QByteArray::number(json.size() + 1) + ';' + json + ";\n";
    QList<QByteArray> result;
    qsizetype start = 0;
    while (start < frame.size()) {
        const qsizetype end = frame.indexOf('\n', start) + 1;
        result << frame.mid(start, end - start);
        start = end;
    }
    return result;
}

void assembleMultiLineFrame(benchmark::State &state)
{
    const QList<QByteArray> lines = multiLineFrame(int(state.range(0)));
    qint64 bytes = 0;
    for (const QByteArray &line : lines)
        bytes += line.size();
    for (auto _ : state) {
        LumoSoftFrameParser parser;
        std::optional<LumoSoftFrameParser::Outcome> outcome;
        for (const QByteArray &line : lines)
            outcome = parser.addLine(line);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(assembleMultiLineFrame)->RangeMultiplier(8)->Range(64, 32768)->Complexity(benchmark::oN);

const QByteArray kSoftware =
    R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"SW-1","ProductName":"Lumo",)"
    R"("ReferenceNumber":"5710100010","GivenName":"Front desk","ScannedImagesCount":12},)"
    R"("DeviceStatistic":{"UpTimeHours":5,"FirmwareVersion":"2.1"},)"
    R"("DeviceWarningsAndErrors":[{"Code":"-10001","Text":"Cover"},{"Code":"0","Text":"Ready"}]})";

void buildSoftwareFrame(benchmark::State &state)
{
    const QJsonDocument document = QJsonDocument::fromJson(kSoftware);
    LumoSoftDataFrame warmUp(QStringLiteral("bench"), document); // reads the mapping table once
    for (auto _ : state)
        benchmark::DoNotOptimize(LumoSoftDataFrame(QStringLiteral("bench"), document));
}
BENCHMARK(buildSoftwareFrame);

void convertSoftwareFrame(benchmark::State &state)
{
    const LumoSoftDataFrame frame(QStringLiteral("bench"), QJsonDocument::fromJson(kSoftware));
    for (auto _ : state) {
        const auto meta = LumoSoftDeviceDataConverter::create<LumoSoftSoftwareFormatDataMetaSelector>()->convert(frame.data());
        const auto value = LumoSoftDeviceDataConverter::create<LumoSoftSoftwareFormatDataValueSelector>()->convert(frame.data());
        benchmark::DoNotOptimize(meta);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(convertSoftwareFrame);

} // namespace

BENCHMARK_MAIN();
