#pragma once

#include "monitoring.h"

#include <QList>
#include <QString>

// A test program that compiles reportrecorder.cpp takes the place of the
// facade's report(): every call made from any of the program's libraries is
// kept here instead of being dropped, so a test can see what was reported.
namespace ReportRecorder {
struct Recorded
{
    QString message;
    MonitoringReport report;
};

// The reports since the last clear(), in call order.
QList<Recorded> reports();
void clear();
} // namespace ReportRecorder
