// The connector at practice scale. Starts the real ZorvexConnector, so it
// runs inside a network namespace of its own:
//   tests/support/netns-run.sh build/bin/bench_connector
//
// Startup/N: a configuration directory holding N cached Pavex devices (built
//   through the registry and the device creator in a child process), then
//   the connector started on it until its cached devices are loaded: time to
//   ready, CPU time, resident memory, threads and descriptors at that point.
//   The CPU per device is printed against the run without devices.
// StoresOnly/N: what the thread model alone costs on this machine, as the
//   floor under Startup/N: a child process starts, for each cached device, a
//   worker thread that creates and starts the device's stores (each on its
//   thread, one after the other, as a device does) and nothing else.
// Route/*: "/serial/none" and "/serial/<sn>" of a connector holding 200
//   devices, and nginx with one worker serving files of the same sizes to the
//   same keep-alive client (skipped when nginx is not installed).
#include "devicecreator.h"
#include "devicemanager.h"
#include "deviceworker.h"
#include "pavexinformation.h"
#include "procstatus.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Used both to build the directory and to pick the serial that is asked for. The summary's labels
// spell out "200 devices" as text, so they have to change together with this value.
constexpr int RouteDevices = 200;

// Pads the number to five digits: 7 gives BENCH00007, 100 gives BENCH00100. The child process that
// fills the store and the route benchmark that asks for a device both take the serial from here,
// so the two agree without passing it on.
QString serialOf(int n)
{
    return QStringLiteral("BENCH%1").arg(n, 5, 10, QLatin1Char('0'));
}

// ---- building a configuration directory ------------------------------------

// The configuration directory's "things" store, started.
std::unique_ptr<StorageProvider> startedThings()
{
    // The base path is set before the provider is created. In the child processes PROGRAMDATA
    // already names the directory under test.
    SystemHelper::initConfigurationBasePath();
    std::unique_ptr<StorageProvider> things(StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("things")));
    QEventLoop loop;
    // Connected before start() so that the signal cannot be emitted with nobody listening. The
    // local loop then holds the caller until the store has reported itself initialized.
    QObject::connect(things.get(), &StorageProvider::initialized, &loop, &QEventLoop::quit);
    things->start();
    loop.exec();
    return things;
}

// Child process: N Pavex devices created and registered, as discovery would.
int buildStore(int count)
{
    // Declared before the registry, which holds a plain pointer to it: locals are destroyed in
    // reverse order, so the store outlives the registry.
    const std::unique_ptr<StorageProvider> things = startedThings();
    QEventLoop loop;
    DeviceManager registry(nullptr, things.get());
    QObject::connect(&registry, &DeviceManager::initialized, &loop, &QEventLoop::quit);
    registry.start();
    // No device is added until the registry has reported that it is initialized.
    loop.exec();

    int added = 0;
    // Counts the devices as the registry reports them, not as they are created, so the wait below
    // ends when the last one is registered.
    QObject::connect(&registry, &DeviceManager::deviceAdded, &loop, [&] {
        if (++added == count)
            loop.quit();
    });
    for (int n = 0; n < count; ++n) {
        PavexInformation info;
        info.sn = serialOf(n);
        info.ref = QStringLiteral("6101000001");
        info.name = QStringLiteral("Bench device %1").arg(n);
        info.description = QStringLiteral("Treatment room %1").arg(n % 12);
        // The device number fills the last three bytes, so addresses stay unique: n = 300 is
        // 0x012c and gives 02:00:00:00:01:2c.
        info.hardwareAddress = QStringLiteral("02:00:00:%1:%2:%3")
                                   .arg((n >> 16) & 0xff, 2, 16, QLatin1Char('0'))
                                   .arg((n >> 8) & 0xff, 2, 16, QLatin1Char('0'))
                                   .arg(n & 0xff, 2, 16, QLatin1Char('0'));
        info.ipAddress = QStringLiteral("192.0.2.%1").arg(10 + n % 200);
        info.additionalValues = {{QStringLiteral("addr1"), info.ipAddress},
                                 {QStringLiteral("mask1"), QStringLiteral("255.255.255.0")},
                                 {QStringLiteral("gateway"), QStringLiteral("192.0.2.1")},
                                 {QStringLiteral("dhcp"), QStringLiteral("off")},
                                 {QStringLiteral("location"), QStringLiteral("Room %1").arg(n % 12)},
                                 {QStringLiteral("deviceid"), info.ref}};
        auto *creator = new DeviceCreator;
        // The creator is the sender of this signal, so it is released with deleteLater() and not
        // deleted while it is still emitting.
        QObject::connect(creator, &DeviceCreator::created, &registry, [&registry, creator](Device *device) {
            creator->deleteLater();
            registry.addDevice(device);
        });
        creator->createDeviceFromPavexInfo(info);
    }
    // With no devices deviceAdded never comes, and the loop would never end.
    if (count > 0)
        loop.exec();
    things->readSync(QStringLiteral("devices")); // every write before it is stored
    return 0;
}

// A configuration directory with count devices, made once per count.
QString programDataWith(int count)
{
    // Benchmarks with the same count share one directory, so a later one also finds what an
    // earlier connector left in it. The temporary directories are removed when the map is
    // destroyed at process exit.
    static std::map<int, std::unique_ptr<QTemporaryDir>> made;
    auto &dir = made[count];
    if (!dir) {
        dir = std::make_unique<QTemporaryDir>();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PROGRAMDATA"), dir->path());
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The program starts itself with a switch that main() handles. The stores are thus filled
        // by a process that has ended, with its files closed, before a connector opens them, and
        // its work does not count in this process.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--build-store"), QString::number(count)});
        // A build that fails or takes more than ten minutes drops the directory and leaves a null
        // entry. The caller gets an empty string, and the next call for this count tries again.
        if (!child.waitForFinished(600000) || child.exitCode() != 0)
            dir.reset();
    }
    return dir ? dir->path() : QString();
}

// Child process: every cached device's worker thread with its stores started
// and nothing more. Prints "<cpu seconds> <rss kiB> <threads> <fds>" once
// all stores are ready.
int openStores()
{
    const std::unique_ptr<StorageProvider> things = startedThings();
    QEventLoop loop;
    // The "devices" entry is a JSON array of UUID strings, one for each cached device.
    const QJsonArray uuids = QJsonDocument::fromJson(things->readSync(QStringLiteral("devices")).toByteArray()).array();

    // Changed only by calls queued to the loop's thread, which is this one, so the worker threads
    // never touch it and it needs no lock.
    int ready = 0;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<QObject>> owners;
    for (const QJsonValue &value : uuids) {
        const QUuid uuid(value.toString());
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("DeviceWorker") + uuid.toString(QUuid::WithBraces));
        auto owner = std::make_unique<QObject>();
        // The owner becomes the context of the connection below, so the lambda runs on the worker
        // thread. The stores have to be created there, because a QObject's children must live on
        // the thread of their parent.
        owner->moveToThread(thread.get());
        QObject *context = owner.get();
        QObject::connect(thread.get(), &QThread::started, context, [context, uuid, &loop, &ready] {
            QList<StorageProvider *> chain;
            for (const auto &store : DeviceWorker::storesOf(uuid)) {
                if (StorageProvider *provider = StorageProvider::createStorageProvider(store.first, store.second, context))
                    chain.append(provider);
            }
            for (int i = 0; i < chain.size(); ++i) {
                // Links the stores into a sequence. With three stores, the first one's signal
                // starts the second, the second's starts the third, and the third, which has no
                // next, reports the device as ready to the main thread. All links are in place
                // before the first store starts.
                StorageProvider *next = i + 1 < chain.size() ? chain.at(i + 1) : nullptr;
                QObject::connect(chain.at(i), &StorageProvider::initialized, context, [next, &loop, &ready] {
                    if (next)
                        next->start();
                    else
                        QMetaObject::invokeMethod(&loop, [&loop, &ready] { ++ready; loop.quit(); });
                });
            }
            if (!chain.isEmpty())
                chain.first()->start();
        });
        thread->start();
        threads.push_back(std::move(thread));
        owners.push_back(std::move(owner));
    }
    // Several devices may report during one exec(), so the counter decides and not the number of
    // times the loop quits. With no devices the loop is not entered at all.
    while (ready < int(uuids.size()))
        loop.exec();

    // RUSAGE_SELF adds up all threads of the process, so the workers' time is included. It is read
    // before the stores are closed, which keeps the closing out of the figure.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // StoresOnly reads these four figures by position, so their order and number must match there.
    std::printf("%f %ld %ld %lld\n", cpu, procStatusField(QStringLiteral("self"), "VmRSS"),
                procStatusField(QStringLiteral("self"), "Threads"),
                qlonglong(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()));
    std::fflush(stdout);
    // Each device's stores (children of its owner) close on its thread
    // before that thread ends.
    for (std::size_t i = 0; i < threads.size(); ++i) {
        // release() gives the owner to the lambda, so the unique_ptr does not delete it a second
        // time from this thread. The blocking call returns only after the stores are gone; quit()
        // may come only then, as the deletion needs the thread's event loop to be running.
        QObject *owner = owners[i].release();
        QMetaObject::invokeMethod(owner, [owner] { delete owner; }, Qt::BlockingQueuedConnection);
        threads[i]->quit();
        threads[i]->wait();
    }
    return 0;
}

// ---- the connector process --------------------------------------------------


double cpuSeconds(qint64 pid)
{
    // Returns -1 when the process has no readable stat file, for instance because it has ended.
    // Callers therefore read it while the process is alive.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which ends with the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // In /proc/<pid>/stat user and system time are fields 14 and 15. The list starts at field 3,
    // the state, so they are found at 11 and 12.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble(); // utime, stime
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s, and nothing
    // shorter than 10 ms shows.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// CPU of a process and its direct children (nginx's master and worker).
double treeCpuSeconds(qint64 pid)
{
    double total = cpuSeconds(pid);
    // This file lists the children that the process's main thread created. Their own children are
    // not followed, so the sum goes one level deep.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly)) {
        for (const QByteArray &child : children.readAll().simplified().split(' ')) {
            // Splitting empty text yields one empty entry, so a process without children gets here
            // once and must be passed over.
            if (!child.isEmpty())
                total += cpuSeconds(child.toLongLong());
        }
    }
    return total;
}

int descriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Runs one connector on a prepared directory. start() launches it, waitReady() then watches its
// log, and the figures can be read until stop() or the destructor ends it. The directory belongs
// to programDataWith(); only the one for sockets and temporary files is this object's own.
struct Connector
{
    QTemporaryDir tmp;
    QProcess process;
    QString programData;
    quint16 port = 0;

    bool start(const QString &data, quint16 httpPort)
    {
        programData = data;
        port = httpPort;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PROGRAMDATA"), data);
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        // Its sockets too, so that runs never meet in /run/zorvex.
        env.insert(QStringLiteral("ZVXSOCKETDIR"), tmp.path());
        env.insert(QStringLiteral("ZVXHTTPPORT"), QString::number(httpPort));
        // systemd sets NOTIFY_SOCKET and JOURNAL_STREAM for a process it starts. Inherited from
        // this program's surroundings, they would not describe the connector's.
        for (const char *name : {"NOTIFY_SOCKET", "TP_PD", "JOURNAL_STREAM"})
            env.remove(QString::fromLatin1(name));
        // Old log files would already hold the line waited for.
        QDir config(data + QStringLiteral("/Kalvo/Zorvex"));
        // This matters because directories are shared: the route connector runs on the one
        // Startup/200 has used, and with that log still there waitReady() would return true at
        // once.
        for (const QString &log : config.entryList({QStringLiteral("log_*.txt")}, QDir::Files))
            config.remove(log);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/ZorvexConnector"),
                      {QStringLiteral("-noservice")});
        // True means only that the process exists. Its devices are loaded once waitReady() has
        // returned true.
        return process.waitForStarted(5000);
    }
    // Polls the log for the end of the cached devices' load.
    bool waitReady(int timeoutMs)
    {
        QDir config(programData + QStringLiteral("/Kalvo/Zorvex"));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            for (const QString &log : config.entryList({QStringLiteral("log_ZorvexConnector_*.txt")}, QDir::Files)) {
                QFile file(config.filePath(log));
                // Each round reads the log again from its beginning, so a line that was half
                // written in one round is found whole in the next. The pause of 2 ms between
                // rounds, plus the reading, limits how exact the measured time can be.
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("Finished loading cached devices"))
                    return true;
            }
            QThread::msleep(2);
        }
        return false;
    }
    // May be called more than once: Startup calls it itself, and the destructor then finds the
    // process not running and returns. The connector has 30 seconds to end on SIGTERM before it is
    // killed.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Also covers the early returns of the benchmarks, so a run that is skipped leaves no
    // connector behind on its port.
    ~Connector() { stop(); }
};

// The entry for 0 devices is the baseline that printSummary() subtracts from the others.
std::map<int, double> g_startupCpu; // devices -> CPU seconds to ready
std::map<int, double> g_storesCpu; // devices -> CPU seconds with only the stores open

void Startup(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QString data = programDataWith(count);
    if (data.isEmpty())
        return state.SkipWithError("cannot build the configuration directory");
    double cpu = 0;
    long rss = 0;
    long threads = 0;
    int fds = 0;
    for (auto _ : state) {
        Connector connector;
        if (!connector.start(data, 50400))
            return state.SkipWithError("the connector did not start");
        // The clock starts when the process is already running, so the time to ready leaves out
        // its launch. The CPU figure comes from /proc and covers the process from its beginning.
        QElapsedTimer timer;
        timer.start();
        if (!connector.waitReady(300000))
            return state.SkipWithError("the connector did not load its devices");
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // All figures are taken between ready and stop(), because the entries in /proc vanish with
        // the process.
        const qint64 pid = connector.process.processId();
        cpu = cpuSeconds(pid);
        rss = procStatusField(QString::number(pid), "VmRSS");
        threads = procStatusField(QString::number(pid), "Threads");
        fds = descriptors(pid);
        connector.stop();
    }
    // Reached only when the run succeeded, so a skipped one adds no entry to the summary.
    g_startupCpu[count] = cpu;
    state.counters["cpu_s"] = cpu;
    // VmRSS is in kiB: 204800 becomes 200 MiB.
    state.counters["rss_MiB"] = double(rss) / 1024;
    state.counters["threads"] = double(threads);
    state.counters["fds"] = double(fds);
}

void StoresOnly(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QString data = programDataWith(count);
    if (data.isEmpty())
        return state.SkipWithError("cannot build the configuration directory");
    QStringList figures;
    for (auto _ : state) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PROGRAMDATA"), data);
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
        // The connector's own event loop, not GLib's.
        env.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--open-stores")});
        if (!child.waitForFinished(300000) || child.exitCode() != 0)
            return state.SkipWithError("the store child failed");
        // This time runs until the child has exited, so it includes its launch and the closing of
        // its stores. The CPU figure the child prints ends when the stores are ready, so the two
        // do not cover the same span.
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // The figures are the last line; the configuration set-up may log before it.
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        figures = QString::fromLatin1(lines.last()).simplified().split(QLatin1Char(' '));
    }
    // Guards the fixed positions read below. A last line such as "1.500000 204800 210 900" passes
    // and gives 1.5 s, 200 MiB, 210 threads and 900 descriptors.
    if (figures.size() != 4)
        return state.SkipWithError("the store child printed no figures");
    g_storesCpu[count] = figures.at(0).toDouble();
    state.counters["cpu_s"] = figures.at(0).toDouble();
    state.counters["rss_MiB"] = figures.at(1).toDouble() / 1024;
    state.counters["threads"] = figures.at(2).toDouble();
    state.counters["fds"] = figures.at(3).toDouble();
}

// ---- HTTP rate: connector routes and nginx ---------------------------------

// One keep-alive connection; each call sends a GET and reads the whole answer.
class HttpClient
{
public:
    // Connects at once and blocks until that succeeds or fails. A failure leaves m_fd at -1, so
    // callers check connected() before the first get(). Nginx::start() uses the same check to find
    // out whether the server is listening yet.
    explicit HttpClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Turns off Nagle's algorithm, so a small request is sent at once and no waiting on the
        // client's side enters the measured rate.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~HttpClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }

    // Status code and body size; status 0 on a broken connection.
    std::pair<int, qsizetype> get(const QByteArray &path)
    {
        // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is
        // needed.
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return {0, 0};
        qsizetype headerEnd;
        // The header can arrive in pieces or together with part of the body, so data is gathered
        // in m_buffer until the blank line that ends the header is there.
        while ((headerEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return {0, 0};
        }
        const QByteArray head = m_buffer.left(headerEnd);
        // In "HTTP/1.1 200 OK" the code starts at offset 9. Text that is no number gives 0, which
        // the caller treats like a broken connection.
        const int status = head.mid(9, 3).toInt();
        // The body's end is known only from Content-Length, so the server has to send it; without
        // the header the length stays 0. The name is compared in lower case, as header names may
        // be written either way, and is 15 characters long with its colon.
        qsizetype length = 0;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // A header of 120 bytes and a body of 500 make 120 + 4 + 500 = 624 bytes, the 4 being the
        // blank line's "\r\n\r\n".
        const qsizetype total = headerEnd + 4 + length;
        while (m_buffer.size() < total) {
            if (!fill())
                return {0, 0};
        }
        // Takes exactly this answer out, so the next call starts at the beginning of its own.
        m_buffer.remove(0, total);
        return {status, length};
    }

private:
    // Appends whatever one recv() delivers, at most 64 KiB. A closed connection (0) and an error
    // (-1) both return false, which get() reports as status 0.
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, qsizetype(n));
        return true;
    }
    int m_fd = -1;
    QByteArray m_buffer;
};

// The route connector keeps running while nginx is measured, so the two need different ports;
// Startup uses a third one, 50400.
constexpr quint16 ConnectorPort = 50401;
constexpr quint16 NginxPort = 50402;
std::map<std::string, qsizetype> g_bodySize; // connector route -> body size
std::map<std::string, double> g_serverCpuPerRequest; // route name -> server CPU seconds per request

// Starts the connector on the first call and gives the same one to both route benchmarks. A
// failure is remembered as well: later calls return null at once and do not wait up to 300 seconds
// again.
Connector *routeConnector()
{
    static std::unique_ptr<Connector> connector;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const QString data = programDataWith(RouteDevices);
        auto started = std::make_unique<Connector>();
        // If a step fails, the local object is destroyed and its destructor stops the process.
        if (!data.isEmpty() && started->start(data, ConnectorPort) && started->waitReady(300000))
            connector = std::move(started);
    }
    return connector.get();
}

// Requests per second on one connection, and the server's CPU per request
// (from /proc: a fairer figure than the rate on a busy machine).
void rate(benchmark::State &state, quint16 port, qint64 serverPid, const QByteArray &path, const std::string &name)
{
    HttpClient client(port);
    if (!client.connected())
        return state.SkipWithError("cannot connect");
    qsizetype size = 0;
    // Read after connecting and just before the loop, so the server's start-up and earlier
    // requests are not charged to these.
    const double cpuBefore = treeCpuSeconds(serverPid);
    for (auto _ : state) {
        // Any answer with a status counts, an error status too; only 0 ends the run.
        const auto [status, length] = client.get(path);
        if (status == 0)
            return state.SkipWithError("connection broken");
        size = length;
    }
    // Half a second of server CPU over 10000 requests is 50 us each. The minimum of 1 keeps the
    // division valid when no iteration was made.
    const double cpu = (treeCpuSeconds(serverPid) - cpuBefore) / double(qMax<int64_t>(1, state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.counters["body_bytes"] = double(size);
    state.counters["server_cpu_us"] = cpu * 1e6;
    // Google Benchmark may call the function several times with growing iteration counts, and each
    // call overwrites the entry, so the last run's figures remain. The sizes under "none" and
    // "known" also tell Nginx::start() which files to write.
    g_bodySize[name] = size;
    g_serverCpuPerRequest[name] = cpu;
}

void Route_SerialNone(benchmark::State &state)
{
    if (!routeConnector())
        return state.SkipWithError("the connector did not start");
    rate(state, ConnectorPort, routeConnector()->process.processId(), "/serial/none", "none");
}

void Route_SerialKnown(benchmark::State &state)
{
    if (!routeConnector())
        return state.SkipWithError("the connector did not start");
    // Asks for device 100, BENCH00100, from the middle of the 200 that buildStore() registered.
    rate(state, ConnectorPort, routeConnector()->process.processId(), "/serial/" + serialOf(RouteDevices / 2).toUtf8(),
         "known");
}

// nginx with one worker serving files of the sizes the routes answered.
struct Nginx
{
    QTemporaryDir dir;
    QProcess process;
    bool start()
    {
        // With a list of directories given, only these are searched and PATH is not.
        const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"), {"/usr/sbin", "/usr/bin"});
        // The files copy the sizes of the two route answers, so both route benchmarks must have
        // run first. If one was filtered out or failed, nginx is not started.
        if (nginx.isEmpty() || g_bodySize.size() < 2)
            return false;
        QDir(dir.path()).mkpath(QStringLiteral("www"));
        // Each file is named after its route's key, so "/none" and "/known" on nginx return as
        // many bytes as the connector did. nginx's own results enter the map only later.
        for (const auto &[name, size] : g_bodySize) {
            QFile file(dir.filePath(QStringLiteral("www/%1").arg(QString::fromStdString(name))));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write(QByteArray(size, 'x'));
        }
        QFile config(dir.filePath(QStringLiteral("nginx.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        // "daemon off" keeps the master as the process started here, so its id is valid and
        // treeCpuSeconds() finds the worker as its child. keepalive_requests is set very high
        // because nginx closes a connection after that many requests, which would break the
        // client's single connection in mid-run.
        config.write(QStringLiteral("worker_processes 1;\ndaemon off;\nuser root;\npid %1/nginx.pid;\n"
                                    "error_log %1/error.log;\nevents { worker_connections 64; }\n"
                                    "http { access_log off; keepalive_requests 100000000;\n"
                                    "  client_body_temp_path %1; proxy_temp_path %1; fastcgi_temp_path %1;\n"
                                    "  uwsgi_temp_path %1; scgi_temp_path %1;\n"
                                    "  server { listen 127.0.0.1:%2; root %1/www; } }\n")
                         .arg(dir.path())
                         .arg(NginxPort)
                         .toUtf8());
        // Closing writes out the buffered text before nginx reads the file.
        config.close();
        process.start(nginx, {QStringLiteral("-c"), config.fileName(), QStringLiteral("-p"), dir.path()});
        if (!process.waitForStarted(5000))
            return false;
        // The process exists before it listens, so the port is tried up to 200 times with 10 ms
        // between, about two seconds.
        for (int i = 0; i < 200; ++i) {
            if (HttpClient(NginxPort).connected())
                return true;
            QThread::msleep(10);
        }
        return false;
    }
    ~Nginx()
    {
        // nginx is ended before the members are destroyed, so its directory is removed only when
        // it no longer uses it.
        process.terminate();
        process.waitForFinished(5000);
    }
};

// The first call decides for the whole run, as a failure is not tried again. It therefore has to
// come after the route benchmarks have recorded their sizes.
Nginx *nginx()
{
    static std::unique_ptr<Nginx> server;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto started = std::make_unique<Nginx>();
        if (started->start())
            server = std::move(started);
    }
    return server.get();
}

void Nginx_FileLikeNone(benchmark::State &state)
{
    if (!nginx())
        return state.SkipWithError("nginx is not installed or did not start");
    rate(state, NginxPort, nginx()->process.processId(), "/none", "nginx-none");
}

void Nginx_FileLikeKnown(benchmark::State &state)
{
    if (!nginx())
        return state.SkipWithError("nginx is not installed or did not start");
    rate(state, NginxPort, nginx()->process.processId(), "/known", "nginx-known");
}

// Benchmarks run in the order they are registered here, and the nginx ones depend on that. One
// iteration is enough for so long a run, and its time is the one handed to SetIterationTime().
BENCHMARK(Startup)->Arg(0)->Arg(200)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StoresOnly)->Arg(0)->Arg(200)->Arg(500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The work is done in another process, so real time is used: this process's CPU time would miss
// the server's share.
BENCHMARK(Route_SerialNone)->UseRealTime();
BENCHMARK(Route_SerialKnown)->UseRealTime();
BENCHMARK(Nginx_FileLikeNone)->UseRealTime();
BENCHMARK(Nginx_FileLikeKnown)->UseRealTime();

// The usual table, then CPU per cached device and the routes' rates over
// nginx's.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Skipped runs have no usable time, and aggregates such as a mean are not runs of
            // their own.
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // The time is the total over all iterations: 20000 in 0.8 s are 25000 per second. The
            // key is the bare function name without suffixes such as "/real_time", which is how
            // printSummary() looks it up.
            const double seconds = run.real_accumulated_time;
            if (seconds > 0)
                m_rate[run.run_name.function_name] = double(run.iterations) / seconds;
        }
    }
    void printSummary() const
    {
        std::printf("\n");
        const auto zero = g_startupCpu.find(0);
        // The run without devices is subtracted before dividing: 0.9 s at 200 devices against 0.5
        // s at none is 0.4 s, or 2.00 ms per device. If the baseline was filtered out, nothing is
        // printed.
        for (const auto &[count, cpu] : g_startupCpu) {
            if (count > 0 && zero != g_startupCpu.end())
                std::printf("start-up CPU per cached device at %d devices: %.2f ms (goal at most 3)\n", count,
                            (cpu - zero->second) * 1000.0 / count);
        }
        const auto none = g_storesCpu.find(0);
        for (const auto &[count, cpu] : g_storesCpu) {
            if (count > 0 && none != g_storesCpu.end())
                std::printf("of which the threads and stores alone at %d devices: %.2f ms per device\n", count,
                            (cpu - none->second) * 1000.0 / count);
        }
        // Takes two pairs of keys, function names for the rates and the names given to rate() for
        // the CPU figures. Each line is printed only if both its sides were measured.
        const auto ratio = [this](const char *ours, const char *theirs, const char *ourRoute, const char *theirRoute,
                                  const char *what) {
            const auto a = m_rate.find(ours);
            const auto b = m_rate.find(theirs);
            if (a != m_rate.end() && b != m_rate.end() && b->second > 0)
                std::printf("%s: %.0f/s vs nginx %.0f/s = %.2f (goal at least 0.5)\n", what, a->second, b->second,
                            a->second / b->second);
            const auto c = g_serverCpuPerRequest.find(ourRoute);
            const auto d = g_serverCpuPerRequest.find(theirRoute);
            // The quotient is nginx's CPU over the connector's, so it reads like the rate above:
            // 40 us against nginx's 20 us gives 0.50, and more than 1 would mean the connector
            // needs less.
            if (c != g_serverCpuPerRequest.end() && d != g_serverCpuPerRequest.end() && c->second > 0)
                std::printf("%s: server CPU %.1f us per request vs nginx %.1f us = rate %.2f by CPU\n", what,
                            c->second * 1e6, d->second * 1e6, d->second / c->second);
        };
        ratio("Route_SerialNone", "Nginx_FileLikeNone", "none", "nginx-none", "\"/serial/none\" at 200 devices");
        ratio("Route_SerialKnown", "Nginx_FileLikeKnown", "known", "nginx-known", "\"/serial/<sn>\" at 200 devices");
    }

private:
    std::map<std::string, double> m_rate;
};

} // namespace

int main(int argc, char **argv)
{
    // Created before the child modes branch off, because they run event loops too.
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--build-store") == 0)
        return buildStore(QByteArray(argv[2]).toInt());
    if (argc == 2 && qstrcmp(argv[1], "--open-stores") == 0)
        return openStores();
    // Checked after the child modes, which start no connector, and before any benchmark is run.
    if (qEnvironmentVariable("ZVX_NETNS_ACTIVE") != QLatin1String("1")) {
        std::fprintf(stderr, "Run me inside a network namespace: tests/support/netns-run.sh %s\n", argv[0]);
        return 77;
    }
    benchmark::Initialize(&argc, argv);
    // Passed to the library in place of its default reporter, so that the rates are collected
    // while the table is printed. The summary can follow only after all benchmarks have run.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
