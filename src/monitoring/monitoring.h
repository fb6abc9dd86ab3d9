#pragma once

#include <QString>
#include <QVariantMap>

// What goes with a reported message: a level, the context values and a
// weight (how often the same report may be counted).
struct MonitoringReport
{
    MonitoringReport() = default;
    MonitoringReport(const QVariantMap &contextValues) : context(contextValues) { }
    MonitoringReport(int reportLevel, const QVariantMap &contextValues, int reportWeight = 0)
        : level(reportLevel), context(contextValues), weight(reportWeight)
    {
    }

    int level = 0;
    QVariantMap context;
    int weight = 0;
};

// Error and event reporting of the programs. This build has no monitoring
// back end: every call is accepted and has no effect, so callers report
// freely without caring whether a back end is configured.
class Monitoring
{
public:
    using Report = MonitoringReport;

    Monitoring() = delete;

    static void init(QString applicationName);
    static void setTag(QString key, QString value);
    static void report(QString message, Report report = Report());
    static void shutdown();
};
