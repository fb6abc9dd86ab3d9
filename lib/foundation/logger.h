#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>

class LoggerPrivate;

// Sends every log message of the process to one log file per program and
// local day in the configuration base directory, with copies to the console
// and the system's debug log. Destroying it leaves the handler installed.
// Lines carry UTC stamps; the local day goes by the zone's offset as looked
// up once in each minute, so a line costs no read of the zone data.
class Logger : public QObject
{
    Q_OBJECT
public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    using Clock = std::function<QDateTime()>;
    // Replaces the time source (tests move the clock across days). An empty
    // function restores the system clock. The ends of the windows of the
    // limits below are looked at again by the new clock.
    static void setClock(Clock clock);

    // Path of the log file currently written to; empty when none is open.
    static QString currentFilePath();

    static constexpr int MaxLogAgeDays = 14;

    // A file that grows past this many bytes is closed and a new one opened
    // under the usual name; the program's files together are kept under
    // MaxLogFiles times this size, oldest removed first.
    static constexpr qint64 DefaultMaxFileSize = 32 * 1024 * 1024;
    static constexpr int MaxLogFiles = 16;
    static void setMaxFileSize(qint64 bytes);

    // Warnings and critical lines from one place in the code: at most
    // WarningBurst within WarningWindowSecs; the rest are counted and the
    // count is logged when the window ends, or before the place's next line
    // when that comes first.
    static constexpr int WarningBurst = 10;
    static constexpr int WarningWindowSecs = 60;

    // Debug lines of all places together: at most DebugBurst within
    // DebugWindowSecs, since any local user may switch them on and cause
    // them. The rest are counted; the count is logged when the window ends,
    // or before the first line of any kind after it when that comes first.
    static constexpr int DebugBurst = 300;
    static constexpr int DebugWindowSecs = 10;

    // Outside input quoted in a log line: cut to maxLength characters, the
    // length of the rest noted, control characters escaped.
    static constexpr int MaxQuotedLength = 200;
    static QString quoted(const QByteArray &payload, int maxLength = MaxQuotedLength);
    static QString quoted(const QString &payload, int maxLength = MaxQuotedLength);

    // Anything longer in one message is cut: no single line can flood the file.
    static constexpr int MaxMessageLength = 8192;

private:
    LoggerPrivate *d;
};
