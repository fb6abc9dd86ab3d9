#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

// Where a report's PDF file goes: <documents>/Kalvo/<serial>/<yyyy>/<MM>/
// <id>-<program>-<MM-dd-yyyy>.pdf. The serial and the program name come from
// the device and are reduced to a safe set of characters before they become
// part of a path.
namespace AX50ReportFilePath {

constexpr int MaxPartLength = 64;

// Letters, digits, "-", "_" and "." kept; every other character becomes "_";
// at most MaxPartLength characters; a result that is empty or only dots
// gives fallback, and a leading dot becomes "_".
QString safePart(const QString &text, const QString &fallback);

// Folder (ending with "/") and file name for a report with its data.
QString forReport(const QString &documentsDir, const QVariantMap &report, int reportId, const QDateTime &now);
// The same for a report whose data the device did not give.
QString forDefault(const QString &documentsDir, const QVariant &serial, int reportId, const QDateTime &now);

// True when path lies below directory once both are made absolute and clean.
bool isBelow(const QString &path, const QString &directory);

// For report id 0: the path itself when free, else the first free
// "<name>(<n>).pdf" (n from 1, at most 10000 tried; empty when none is free).
QString firstFreeName(const QString &path);

} // namespace AX50ReportFilePath
