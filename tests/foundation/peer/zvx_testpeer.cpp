// A small program built with the application base, driven by the foundation
// tests as a second process: local socket peer, signal target, proxy reader
// and HTTP server application.
#include "httpserverapplication.h"
#include "httpserverwrapper.h"
#include "localserver.h"
#include "localsocketclient.h"
#include "noticereader.h"
#include "platform/consolecontrol.h"
#include "shutdowndetector.h"
#include "zvxapplication.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <mutex>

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
    if (mode == QLatin1String("exitlog")) {
        ZvxApplication base(&app, QStringLiteral("ZvxExitLogPeer%1").arg(getpid()));
        base.init();
        g_logAtExit.enabled = true;
        qWarning("logged in main");
        return 0;
    }
    std::fprintf(stderr, "usage: zvx_testpeer local|send|signals|proxy|http|exitlog ...\n");
    return 2;
}
