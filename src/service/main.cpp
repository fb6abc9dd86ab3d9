#include "monitoring.h"
#include "platform/consolecontrol.h"
#include "platform/descriptors.h"
#include "platform/tlsexit.h"
#include "systemhelper.h"
#include "zvxconservice.h"

#include <QScopeGuard>

int main(int argc, char *argv[])
{
    // Before anything else: a Ctrl+C or SIGTERM during start-up is kept and
    // stops the connector in order once it runs.
    Platform::installConsoleControl();
    // Devices, stores and connections each hold descriptors.
    Platform::raiseDescriptorLimit();
    // Before Qt loads its TLS backend for the cloud connection.
    Platform::keepTlsStateAtExit();

    // The handler unwinds the stack, so monitoring is shut down on every way
    // out; the exception itself still ends the program.
    try {
        // A thread per device and per store: Qt's own event dispatcher costs
        // each of them less to set up than a GLib main context, and the
        // service needs nothing of GLib. An explicit setting still wins.
        if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
            qputenv("QT_NO_GLIB", "1");
        Monitoring::init(QStringLiteral("ZorvexConnector"));
        Monitoring::setTag(QStringLiteral("machine.id"), SystemHelper::machineId());
        const auto monitoringShutdown = qScopeGuard([] { Monitoring::shutdown(); });

        ZvxconService service(argc, argv);
        return service.exec();
    } catch (...) {
        throw;
    }
}
