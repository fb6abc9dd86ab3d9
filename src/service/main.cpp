#include "httpserverapplication.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
constexpr int kDefaultHttpPort = 50321;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString name = QStringLiteral("ZorvexConnector");
    // One connector per computer.
    if (SingleApplication::isRunning(name, 1000))
        return -1;
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("ZVXHTTPPORT", &ok);
    HttpServerApplication connector(&app, name, ok ? port : kDefaultHttpPort);
    QTimer::singleShot(0, &connector, &ZvxApplication::init);
    return connector.exec();
}
