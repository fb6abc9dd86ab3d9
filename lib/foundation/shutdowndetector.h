#pragma once

#include <QObject>
#include <QSharedPointer>

// Signals every console control event of the process (termination signals
// here), from the thread that delivers them.
class ShutdownDetector : public QObject
{
    Q_OBJECT
public:
    // The process-wide instance, created on first use (on the main thread).
    static QSharedPointer<ShutdownDetector> instance();

Q_SIGNALS:
    void aboutToBeKilled();

private:
    ShutdownDetector();
};
