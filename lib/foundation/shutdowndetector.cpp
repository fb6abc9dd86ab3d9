#include "shutdowndetector.h"

#include "platform/consolecontrol.h"

#include <QCoreApplication>

ShutdownDetector::ShutdownDetector() = default;

QSharedPointer<ShutdownDetector> ShutdownDetector::instance()
{
    static QSharedPointer<ShutdownDetector> shared = [] {
        QSharedPointer<ShutdownDetector> detector(new ShutdownDetector);
        if (QCoreApplication::instance())
            detector->moveToThread(QCoreApplication::instance()->thread());
        // The handler keeps its own reference: the detector outlives every
        // event, even one that arrives while the process exits.
        Platform::addConsoleControlHandler([detector](Platform::ConsoleEvent) {
            Q_EMIT detector->aboutToBeKilled();
            return false;
        });
        return detector;
    }();
    return shared;
}
