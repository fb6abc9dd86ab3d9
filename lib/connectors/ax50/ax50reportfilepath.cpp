/*
 * Builds the path a report's PDF file gets and checks or adjusts a finished path. forReport() and
 * forDefault() choose serial, program name and date, then both end in build(), so the two kinds of
 * path share one layout. Text from the device passes through safePart() first, because build()
 * puts it into the path unchanged. isBelow() and firstFreeName() take a finished path; no state is
 * kept between calls.
 */
#include "ax50reportfilepath.h"

#include <QDir>
#include <QFileInfo>

namespace {
const QString MissingSerial = QStringLiteral("missing_serial");
const QString UnknownProgram = QStringLiteral("unknownProgram");

// Pads to six digits, so 42 becomes "000042"; a longer id such as 1234567 is kept whole.
QString paddedId(int reportId)
{
    return QStringLiteral("%1").arg(reportId, 6, 10, QLatin1Char('0'));
}

QString build(const QString &documentsDir, const QString &serial, const QString &program, int reportId,
              const QDateTime &date)
{
    // The four values go in with one arg() call, so a "%1" inside documentsDir is not taken for a
    // placeholder. A date of 5 March 2024 gives ".../2024/03/".
    const QString folder = QStringLiteral("%1/Kalvo/%2/%3/%4/")
                               .arg(documentsDir, serial, date.toString(QStringLiteral("yyyy")),
                                    date.toString(QStringLiteral("MM")));
    return folder
        + QStringLiteral("%1-%2-%3.pdf").arg(paddedId(reportId), program, date.toString(QStringLiteral("MM-dd-yyyy")));
}
} // namespace

QString AX50ReportFilePath::safePart(const QString &text, const QString &fallback)
{
    QString result;
    result.reserve(qMin<qsizetype>(text.size(), MaxPartLength));
    for (const QChar c : text) {
        // Counts characters already written; since each input character adds exactly one, this
        // also caps the input read.
        if (result.size() >= MaxPartLength)
            break;
        // Compares ASCII ranges, so a letter such as "é" becomes "_" as well.
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_')
            || c == QLatin1Char('.');
        result.append(plain ? c : QLatin1Char('_'));
    }
    // Starts true so that empty text also ends in fallback; a part of ".." would otherwise name
    // the parent folder.
    bool onlyDots = true;
    for (const QChar c : std::as_const(result))
        onlyDots = onlyDots && c == QLatin1Char('.');
    if (onlyDots)
        return fallback;
    // A leading dot would hide the file or folder.
    if (result.startsWith(QLatin1Char('.')))
        result[0] = QLatin1Char('_');
    return result;
}

QString AX50ReportFilePath::forReport(const QString &documentsDir, const QVariantMap &report, int reportId,
                                      const QDateTime &now)
{
    const QString serial = report.contains(QStringLiteral("deviceSn"))
        ? safePart(report.value(QStringLiteral("deviceSn")).toString(), MissingSerial)
        : MissingSerial;
    const QString program = report.contains(QStringLiteral("programName"))
        ? safePart(report.value(QStringLiteral("programName")).toString(), UnknownProgram)
        : UnknownProgram;
    QDateTime date = now;
    if (report.contains(QStringLiteral("date"))) {
        // A date the device wrote wrongly files the report under today.
        const QDateTime given =
            QDateTime::fromString(report.value(QStringLiteral("date")).toString(), Qt::ISODate);
        if (given.isValid())
            date = given;
    }
    return build(documentsDir, serial, program, reportId, date);
}

QString AX50ReportFilePath::forDefault(const QString &documentsDir, const QVariant &serial, int reportId,
                                       const QDateTime &now)
{
    // An invalid serial converts to empty text, which safePart() turns into MissingSerial.
    return build(documentsDir, safePart(serial.toString(), MissingSerial), QStringLiteral("unknown"), reportId, now);
}

bool AX50ReportFilePath::isBelow(const QString &path, const QString &directory)
{
    // An empty name would make QDir use the current directory.
    if (directory.isEmpty())
        return false;
    const QString base = QDir::cleanPath(QDir(directory).absolutePath());
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // The added "/" keeps "/docs2/a.pdf" from counting as below "/docs"; the directory itself does
    // not count either.
    return target.startsWith(base + QLatin1Char('/')) && target.size() > base.size() + 1;
}

QString AX50ReportFilePath::firstFreeName(const QString &path)
{
    if (!QFileInfo::exists(path))
        return path;
    QString stem = path;
    // Relies on path ending in a four-character suffix, as build() makes it: "a.pdf" leads to
    // "a(1).pdf".
    stem.chop(4); // ".pdf"
    for (int counter = 1; counter <= 10000; ++counter) {
        const QString candidate = QStringLiteral("%1(%2).pdf").arg(stem).arg(counter);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}
