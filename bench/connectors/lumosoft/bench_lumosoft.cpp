// A frame is assembled line by line: the cost must grow with the frame's
// size, not with its size times its line count. Building a frame (mapping)
// and converting it to device data run once per received frame.
#include "benchconfiguration.h"
#include "device.h"
#include "devicecreator.h"
#include "deviceconnectorlumosoft.h"
#include "discoveryadmission.h"
#include "lumosoftdataframe.h"
#include "lumosoftdevicedataconverter.h"
#include "lumosoftframeparser.h"
#include "lumosoftmanager.h"
#include "procstatus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <memory>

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

// Serves the main thread's events until done() holds, at most timeoutMs.
template<typename Done>
bool serveUntil(Done done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A client that sends Software frames whose values change, without pause,
// for a device that exists. The frames are handed over as the socket's
// reader does, returning to the event loop every few frames. Figures: the
// frames applied per second until the device shows the last one, the most
// writes queued to the device at once, and the resident memory after the
// stream and once the device is idle again.
void streamOfChangingFrames(benchmark::State &state)
{
    const int frames = int(state.range(0));
    DiscoveryAdmission::instance().reset(1000, 1000);
    DeviceCreator creator;
    std::unique_ptr<Device> device;
    QObject::connect(&creator, &DeviceCreator::created, [&device](Device *made) { device.reset(made); });
    creator.createDevice(DeviceCreator::Serial(QStringLiteral("SW-1")), DeviceCreator::Ref(QStringLiteral("5710100010")),
                         DeviceCreator::Name(QStringLiteral("bench")), QStringLiteral("bench"));
    if (!serveUntil([&] { return bool(device); }, 10000)) {
        state.SkipWithError("no device");
        return;
    }
    DeviceConnectorLumoSoft connector;
    connector.setDevice(device.get());
    connector.init();
    int handled = 0;
    QObject::connect(&connector, &DeviceConnectorLumoSoft::frameHandled, [&handled] { ++handled; });
    serveUntil([&] { return device->queuedWrites() == 0; }, 10000);

    const long rssStart = procStatusField(QStringLiteral("self"), "VmRSS");
    long rssAfterStream = 0;
    int mostQueued = 0;
    double seconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < frames; ++i) {
            QByteArray json = kSoftware;
            json.replace("\"ScannedImagesCount\":12", "\"ScannedImagesCount\":" + QByteArray::number(i));
            json.replace("\"UpTimeHours\":5", "\"UpTimeHours\":" + QByteArray::number(i % 1000));
            connector.handleFrame(LumoSoftDataFrame(QStringLiteral("bench"), QJsonDocument::fromJson(json), json.size()));
            mostQueued = qMax(mostQueued, device->queuedWrites());
            if (i % 8 == 7)
                QCoreApplication::processEvents();
        }
        rssAfterStream = procStatusField(QStringLiteral("self"), "VmRSS");
        if (!serveUntil([&] { return handled >= frames && device->queuedWrites() == 0; }, 600000)) {
            state.SkipWithError("frames not applied within 10 minutes");
            return;
        }
        seconds = timer.nsecsElapsed() / 1e9;
    }
    const long rssEnd = procStatusField(QStringLiteral("self"), "VmRSS");
    state.counters["applied_per_s"] = frames / seconds;
    state.counters["most_queued_writes"] = mostQueued;
    state.counters["rss_growth_at_stream_end_MiB"] = (rssAfterStream - rssStart) / 1024.0;
    state.counters["rss_end_MiB"] = rssEnd / 1024.0;
    state.counters["rss_growth_end_MiB"] = (rssEnd - rssStart) / 1024.0;
}
BENCHMARK(streamOfChangingFrames)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const BenchConfiguration configuration;
    // One line per waiting serial would be timed along.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
