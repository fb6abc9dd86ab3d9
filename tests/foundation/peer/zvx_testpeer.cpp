// A small program built with the application base, driven by the foundation
// tests as a second process: local socket peer, signal target, proxy reader,
// HTTP server application and a user who swaps another user's folder.
#include "httpserverapplication.h"
#include "httpserverwrapper.h"
#include "localserver.h"
#include "localsocketclient.h"
#include "noticereader.h"
#include "platform/consolecontrol.h"
#include "shutdowndetector.h"
#include "zvxapplication.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Logs from a destructor that runs at exit, after those of the logger's own
// statics (it is constructed before them).
struct LogAtExit
{
    bool enabled = false;
    ~LogAtExit()
    {
        if (enabled)
            qWarning("logged while the process exits");
    }
};
LogAtExit g_logAtExit;

void say(const QString &line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int runLocal(QCoreApplication &app, const QString &name)
{
    ZvxApplication base(&app, name);
    base.init();
    if (!base.localServer()->isListening()) {
        say(QStringLiteral("not-listening"));
        return 3;
    }
    QObject::connect(base.localServer(), &LocalServer::newConnection, &base, [&](QLocalSocket *client) {
        auto *reader = new NoticeReader(client);
        QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        QObject::connect(reader, &NoticeReader::noticeReceived, client, [client](const ZVXNotice &notice) {
            say(QStringLiteral("notice ") + notice.debugText());
            if (notice.type == ZVXNotice::REQUEST_SHUTDOWN) {
                QCoreApplication::quit();
                return;
            }
            QVariantMap data = notice.data;
            data.insert(QStringLiteral("echo"), static_cast<int>(notice.type));
            NoticeReader::write(client, ZVXNotice(ZVXNotice::PROVIDE_STATE, data));
        });
    });
    say(QStringLiteral("listening"));
    const int code = base.exec();
    say(QStringLiteral("exit %1").arg(code));
    return code;
}

int runSignals(QCoreApplication &app, bool slowShutdown)
{
    ZvxApplication base(&app, QStringLiteral("ZvxSignalPeer%1").arg(getpid()));
    base.init();
    ShutdownDetector *detector = ShutdownDetector::instance().data();
    // Direct: printed from the thread that delivers the event.
    QObject::connect(
        detector, &ShutdownDetector::aboutToBeKilled, detector, [] { say(QStringLiteral("aboutToBeKilled")); },
        Qt::DirectConnection);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [slowShutdown] {
        say(QStringLiteral("aboutToQuit"));
        if (slowShutdown)
            QThread::sleep(30);
    });
    QTimer::singleShot(0, [] { say(QStringLiteral("ready")); });
    const int code = base.exec();
    say(QStringLiteral("exit %1").arg(code));
    return code;
}

int runProxy(QCoreApplication &app)
{
    ZvxApplication base(&app, QStringLiteral("ZvxProxyPeer%1").arg(getpid()));
    base.init();
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    say(QStringLiteral("%1 %2 %3 %4 %5")
            .arg(proxy.type() == QNetworkProxy::HttpProxy ? QStringLiteral("http")
                                                          : QString::number(proxy.type()))
            .arg(proxy.hostName(), QString::number(proxy.port()), proxy.user(), proxy.password()));
    return 0;
}

int runHttp(QCoreApplication &app, int port)
{
    HttpServerApplication base(&app, QStringLiteral("ZvxHttpPeer%1").arg(getpid()), port);
    base.httpServer()->addRoute(QStringLiteral("/"), [](HttpRequest *, HttpResponse *response) { response->end("ok"); });
    QObject::connect(&base, &HttpServerApplication::started, [](int p) { say(QStringLiteral("started %1").arg(p)); });
    QObject::connect(&base, &HttpServerApplication::failedToStart,
                     [](int p) { say(QStringLiteral("failedToStart %1").arg(p)); });
    base.init();
    say(QStringLiteral("port %1").arg(base.port()));
    const int code = base.exec();
    say(QStringLiteral("exit %1").arg(code));
    return code;
}

volatile std::sig_atomic_t g_stopSwapping = 0;

// Moves folder aside and puts a symbolic link to target in its place, then
// puts it back, over and over: what another user can do between a check of
// the folder and its use. The folder stays for well under a millisecond, the
// link for some: long enough for a server that checked the folder to make
// its socket through the link. Until SIGTERM, at most ms milliseconds or a
// bounded number of rounds; then tells how often the folder moved and how
// often the system refused.
int runSwap(const QString &folder, const QString &target, int ms)
{
    std::signal(SIGTERM, [](int) { g_stopSwapping = 1; });
    constexpr long kMaxRounds = 20'000'000;
    const QByteArray path = QFile::encodeName(folder);
    const QByteArray aside = path + ".aside";
    const QByteArray link = QFile::encodeName(target);
    long moved = 0;
    long refused = 0;
    QElapsedTimer clock;
    clock.start();
    for (long round = 0; round < kMaxRounds && !g_stopSwapping && clock.elapsed() < ms; ++round) {
        if (::rename(path.constData(), aside.constData()) == 0) {
            ++moved;
            ::symlink(link.constData(), path.constData());
        } else if (errno == EPERM || errno == EACCES) {
            ++refused;
        }
        if (round == 0)
            say(QStringLiteral("swapping"));
        ::usleep(useconds_t(1000 + round * 13 % 3000));
        struct stat info;
        if (::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode))
            ::unlink(path.constData());
        ::rename(aside.constData(), path.constData());
        ::usleep(useconds_t(300 + round * 7 % 600));
    }
    say(QStringLiteral("moved %1 refused %2").arg(moved).arg(refused));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("local"))
        return runLocal(app, args.value(2));
    if (mode == QLatin1String("send")) {
        const QVariantMap data = QJsonDocument::fromJson(args.value(4).toUtf8()).toVariant().toMap();
        sendLocalNotice(args.value(2), ZVXNotice(static_cast<ZVXNotice::NoticeType>(args.value(3).toInt()), data), 1000);
        return 0;
    }
    if (mode == QLatin1String("early-signal")) {
        // As the connector's main does: catch first, then start up.
        Platform::installConsoleControl();
        raise(SIGTERM);
        QThread::msleep(100); // the reader has taken it before anyone listens
        return runSignals(app, false);
    }
    if (mode == QLatin1String("signals"))
        return runSignals(app, args.value(2) == QLatin1String("slow"));
    if (mode == QLatin1String("proxy"))
        return runProxy(app);
    if (mode == QLatin1String("http"))
        return runHttp(app, args.value(2).toInt());
    if (mode == QLatin1String("swap"))
        return runSwap(args.value(2), args.value(3), args.value(4).toInt());
    if (mode == QLatin1String("exitlog")) {
        ZvxApplication base(&app, QStringLiteral("ZvxExitLogPeer%1").arg(getpid()));
        base.init();
        g_logAtExit.enabled = true;
        qWarning("logged in main");
        return 0;
    }
    std::fprintf(stderr, "usage: zvx_testpeer local|send|signals|proxy|http|swap|exitlog ...\n");
    return 2;
}
