// Cost of idle devices: resident memory and threads per device with its
// three stores, and the time to start and to stop a set of devices; and the
// round trip of a read answered to its caller's thread.
#include "device.h"
#include "procstatus.h"
#include "systemhelper.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const int deviceCount = 200;

// The tree each device is given. valueReads asks for settings.temp, so that path must stay in it.
const char *deviceMeta = R"({"deviceData": {"children": {
    "info": {"type": "GroupDeviceData", "children": {
        "sn": {"type": "ValueDeviceData"}, "ref": {"type": "ValueDeviceData"}, "name": {"type": "ValueDeviceData"}}},
    "settings": {"type": "GroupDeviceData", "children": {
        "temp": {"type": "NumberDeviceData"}, "mode": {"type": "OptionDeviceData"}}},
    "messages": {"type": "MessageDeviceData"},
    "reports": {"type": "ReportDeviceData"}}}})";


// Sockets, pipes and similar entries are listed only with QDir::System. The descriptor opened for
// the listing itself appears in each count and so cancels out in the difference.
long openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

// Waits, bounded, until count reaches target while the main thread serves
// its events.
bool waitFor(const std::atomic<int> &count, int target, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The count is checked before the time, so a target already reached succeeds at once.
    while (count.load() < target) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns immediately when nothing is pending; the pause keeps this loop
        // from using a full core while the devices work.
        QThread::msleep(1);
    }
    return true;
}

// Takes a baseline, starts all devices, gives them their meta trees, measures again and then
// destroys them. The figures per device are the growth divided by deviceCount, so anything else
// allocated between the two measurements is counted as well.
void idleDevices(benchmark::State &state)
{
    const QVariantMap meta = QJsonDocument::fromJson(deviceMeta).object().toVariantMap();
    for (auto _ : state) {
        const long rssBefore = procStatusField(QStringLiteral("self"), "VmRSS");
        const long threadsBefore = procStatusField(QStringLiteral("self"), "Threads");
        const long descriptorsBefore = openDescriptors();

        QElapsedTimer timer;
        timer.start();
        std::vector<std::unique_ptr<Device>> devices;
        std::atomic<int> initialized{0};
        std::atomic<int> described{0};
        for (int i = 0; i < deviceCount; ++i) {
            auto device = std::make_unique<Device>(QUuid::createUuid(), QVariantMap());
            // The direct connection counts on the emitting thread, which is why the counter is
            // atomic. It is made before start(), so no signal is lost.
            QObject::connect(device.get(), &Device::initialized, device.get(), [&initialized] { ++initialized; },
                             Qt::DirectConnection);
            device->start();
            devices.push_back(std::move(device));
        }
        if (!waitFor(initialized, deviceCount, 120000)) {
            state.SkipWithError("devices did not initialise in time");
            return;
        }
        // Taken before the meta trees are handed out, so the start time covers creation and
        // initialisation only.
        const double startMs = timer.nsecsElapsed() / 1e6;
        for (auto &device : devices)
            device->setMetaTree(meta, qApp, [&described] { ++described; });
        if (!waitFor(described, deviceCount, 120000)) {
            state.SkipWithError("devices did not take their meta trees in time");
            return;
        }
        // Let the stores settle their writes before measuring.
        QThread::msleep(500);

        const long rssAfter = procStatusField(QStringLiteral("self"), "VmRSS");
        const long threadsAfter = procStatusField(QStringLiteral("self"), "Threads");
        const long descriptorsAfter = openDescriptors();

        timer.restart();
        // Destroys the devices one after another, so the stop time is the sum of all their
        // destructors. The measurements above must come first, while the devices still exist.
        devices.clear();
        const double stopMs = timer.nsecsElapsed() / 1e6;

        // VmRSS is given in KiB: a growth of 102400 KiB over 200 devices is 512 KiB each.
        const double rssPerDeviceKiB = double(rssAfter - rssBefore) / deviceCount;
        const double threadsPerDevice = double(threadsAfter - threadsBefore) / deviceCount;
        state.counters["devices"] = deviceCount;
        state.counters["rss_per_device_KiB"] = rssPerDeviceKiB;
        state.counters["threads_per_device"] = threadsPerDevice;
        state.counters["descriptors_per_device"] = double(descriptorsAfter - descriptorsBefore) / deviceCount;
        state.counters["start_ms"] = startMs;
        state.counters["stop_ms"] = stopMs;
        std::printf("%d idle devices: %.1f KiB resident, %.2f threads and %.2f descriptors per device "
                    "(goal < 2048 KiB); start %.0f ms, stop %.0f ms\n",
                    deviceCount, rssPerDeviceKiB, threadsPerDevice,
                    double(descriptorsAfter - descriptorsBefore) / deviceCount, startMs, stopMs);
    }
}

// One iteration only: memory freed by a first round may stay with the process, and a second round
// would then show too little growth.
BENCHMARK(idleDevices)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads of one value, `inFlight` at a time, each answered on the main
// thread: what a request to a device costs its caller end to end.
void valueReads(benchmark::State &state)
{
    const QVariantMap meta = QJsonDocument::fromJson(deviceMeta).object().toVariantMap();
    Device device(QUuid::createUuid(), QVariantMap());
    // Counts two stages: 1 once the device is initialised, 2 once it has taken its meta tree. The
    // waits below rely on that order.
    std::atomic<int> ready{0};
    QObject::connect(&device, &Device::initialized, &device, [&ready] { ++ready; }, Qt::DirectConnection);
    device.start();
    if (!waitFor(ready, 1, 30000)) {
        state.SkipWithError("the device did not initialise in time");
        return;
    }
    device.setMetaTree(meta, qApp, [&ready] { ++ready; });
    if (!waitFor(ready, 2, 30000)) {
        state.SkipWithError("the device did not take its meta tree in time");
        return;
    }
    const int inFlight = int(state.range(0));
    // Both totals run on over all batches and are not reset. With 64 in flight, the second batch
    // raises asked to 128, and the answer that brings answered to 128 ends the loop.
    int answered = 0;
    int asked = 0;
    // Each batch is waited for in an event loop of its own, as a caller's
    // thread serves them (deferred deletions included).
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (auto _ : state) {
        for (int i = 0; i < inFlight; ++i)
            device.value(QStringLiteral("settings.temp"), &loop, [&answered, &asked, &loop](const QVariant &) {
                if (++answered == asked)
                    loop.quit();
            });
        asked += inFlight;
        // Restarting the timer gives each batch its own 30 seconds.
        deadline.start(30000);
        loop.exec();
        // The loop is left by the last answer or by the timer; fewer answers than questions means
        // it was the timer.
        if (answered < asked) {
            state.SkipWithError("reads were not answered in time");
            return;
        }
    }
    state.SetItemsProcessed(std::int64_t(asked));
}

// One read at a time shows the plain round trip, 64 at a time the throughput with requests queued.
BENCHMARK(valueReads)->Arg(1)->Arg(64)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Declared first, so it is destroyed last: the directory and what was stored in it are removed
    // only after the application object is gone.
    QTemporaryDir programData;
    qputenv("PROGRAMDATA", programData.path().toUtf8());
    qunsetenv("TP_PD");
    QCoreApplication app(argc, argv);
    // Called after the environment is set and before any device is created, so the devices do not
    // start with another base path.
    SystemHelper::initConfigurationBasePath();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
