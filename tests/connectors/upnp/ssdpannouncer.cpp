// Announces the connector's SSDP service the way the connector does, for
// third-party clients to find; runs for the given number of seconds.
#include "ssdpservice.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("ZorvexConnector"));
    app.setOrganizationName(QStringLiteral("Kalvo"));
    // Without an argument it runs for 10 seconds; text that is no number gives 0, which ends it
    // almost at once.
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10;

    const QString type = QStringLiteral("urn:kalvo-com:service:zvxcon:1");
    const QString usn = QStringLiteral("uuid:") + SystemHelper::machineId() + QStringLiteral("::") + type;
    const quint16 httpPort = quint16(qEnvironmentVariable("ZVXHTTPPORT", QStringLiteral("50321")).toUInt());
    SsdpService service(&app, httpPort, QStringLiteral("/description.xml"), type, usn,
                        QStringLiteral("OS/version UPnP/1.1 QX/0.1"), 1900);
    service.editAndSaveDiscoverXML(QStringLiteral(":/template/description.xml"));
    // Qt::endl flushes, so a program reading this through a pipe gets the USN while the announcer
    // is still running.
    QTextStream(stdout) << "USN " << usn << Qt::endl;

    service.alive();
    // Announces again every half second, so a client that starts listening later still hears the
    // service.
    QTimer repeat;
    QObject::connect(&repeat, &QTimer::timeout, &service, &SsdpService::alive);
    repeat.start(500);
    // The goodbye is sent before the event loop is told to end, while service still exists.
    QTimer::singleShot(seconds * 1000, &app, [&] {
        service.byeBye();
        app.quit();
    });
    return app.exec();
}
