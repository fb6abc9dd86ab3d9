// A frame is assembled line by line: the cost must grow with the frame's
// size, not with its size times its line count. Building a frame (mapping)
// and converting it to device data run once per received frame.
#include "discoveryadmission.h"
#include "lumosoftdataframe.h"
#include "lumosoftdevicedataconverter.h"
#include "lumosoftframeparser.h"
#include "lumosoftmanager.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLoggingCategory>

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
        benchmark::DoNotOptimize(LumoSoftDataFrame(QStringLiteral("bench"), document, kSoftware.size()));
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

// What a frame of a serial that may get no device costs the main thread
// while the cache holds as many frames of such serials as it may: each
// frame asks for its own serial only, whatever the cache holds.
void frameOfSerialWithoutRoom(benchmark::State &state)
{
    const int cached = int(state.range(0));
    DiscoveryAdmission::instance().reset(0, 1000);
    LumoSoftManager manager(nullptr);
    manager.setFrameCacheLimits(cached, LumoSoftManager::defaultFrameCacheAgeMs);
    QList<LumoSoftDataFrame> frames;
    for (int i = 0; i < cached; ++i) {
        QByteArray json = kSoftware;
        json.replace("SW-1", "SW-" + QByteArray::number(i));
        frames << LumoSoftDataFrame(QStringLiteral("bench"), QJsonDocument::fromJson(json), json.size());
    }
    for (const LumoSoftDataFrame &frame : std::as_const(frames))
        QMetaObject::invokeMethod(&manager, "processFrame", Q_ARG(LumoSoftDataFrame, frame));
    qsizetype next = 0;
    for (auto _ : state) {
        QMetaObject::invokeMethod(&manager, "processFrame", Q_ARG(LumoSoftDataFrame, frames.at(next)));
        next = (next + 1) % frames.size();
    }
    state.counters["cached"] = manager.cachedFrameCount();
}
BENCHMARK(frameOfSerialWithoutRoom)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // One line per waiting serial would be timed along.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
