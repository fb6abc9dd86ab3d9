#include "reportrecorder.h"

#include <QMutex>

namespace {
QMutex g_mutex;
QList<ReportRecorder::Recorded> g_reports;
} // namespace

// Defined in the program, this one wins over the facade's library for every
// caller in the process.
void Monitoring::report(QString message, Report report)
{
    QMutexLocker lock(&g_mutex);
    g_reports.append({message, report});
}

QList<ReportRecorder::Recorded> ReportRecorder::reports()
{
    QMutexLocker lock(&g_mutex);
    return g_reports;
}

void ReportRecorder::clear()
{
    QMutexLocker lock(&g_mutex);
    g_reports.clear();
}
