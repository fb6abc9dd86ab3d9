/*
 * Takes every monitoring call without effect: init only logs at debug level that nothing is
 * reported, and the others ignore their arguments.
 */
#include "monitoring.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMonitoring, "zvx.monitoring")

void Monitoring::init(QString applicationName)
{
    Q_UNUSED(applicationName)
    qCDebug(lcMonitoring) << "No monitoring active. No reports will be done.";
}

void Monitoring::setTag(QString key, QString value)
{
    Q_UNUSED(key)
    Q_UNUSED(value)
}

void Monitoring::report(QString message, Report report)
{
    Q_UNUSED(message)
    Q_UNUSED(report)
}

void Monitoring::shutdown()
{
}
