#include "logger.h"
#include "logger_p.h"
#include "logburst.h"

#include "platform/debugoutput.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <cstdio>
#include <limits>

namespace {

constexpr char kOpenTimeFormat[] = "yyyy-MM-dd-Thh_mm_ss_zzz";

// One set per process, shared by all threads; the mutex guards the file,
// the opening date and the reopening.
struct LogState
{
    QMutex mutex;
    QFile file;
    QString programName;
    QDate openedOn;
    Logger::Clock clock;
    qint64 maxFileSize = Logger::DefaultMaxFileSize;
    // Per place in the code (file and line): the current window of warnings.
    QHash<QByteArray, BurstWindow> bursts;
    // The window of all debug lines.
    BurstWindow debugLines;
    // The local time's offset from UTC, looked up at most once a minute of
    // the clock: a look-up costs a read of the system's zone data, and the
    // log only needs the local date (file names, the change of day).
    qint64 offsetMinute = std::numeric_limits<qint64>::min();
    int localOffsetSecs = 0;
};

// Never freed: the message handler stays installed to the end, and messages
// still come from destructors that run at exit and from detached threads.
LogState &state()
{
    static LogState *s = new LogState;
    return *s;
}

QDateTime now()
{
    // Read without the mutex: the clock is only replaced by tests while no
    // other thread logs. UTC needs no look-up of the time zone.
    const Logger::Clock &clock = state().clock;
    return clock ? clock().toUTC() : QDateTime::currentDateTimeUtc();
}

// The caller holds the mutex. The local time of utc, with the offset of the
// minute it falls in: a change of the zone's offset shows from the next
// minute on.
QDateTime localTime(LogState &s, const QDateTime &utc)
{
    const qint64 msecs = utc.toMSecsSinceEpoch();
    const qint64 minute = msecs / 60000 - (msecs % 60000 < 0 ? 1 : 0);
    if (minute != s.offsetMinute) {
        s.offsetMinute = minute;
        s.localOffsetSecs = utc.toLocalTime().offsetFromUtc();
    }
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::OffsetFromUTC, s.localOffsetSecs);
}

QString executableName()
{
    QString path;
    if (QCoreApplication::instance())
        path = QCoreApplication::applicationFilePath();
    if (path.isEmpty())
        path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(path).fileName().remove(QStringLiteral(".exe"));
}

// The caller holds the mutex.
void openLogFile(LogState &s)
{
    const QDateTime openedAt = localTime(s, now());
    QDateTime stamp = openedAt;
    QString path;
    // A roll-over within the same millisecond (or a clock that stands
    // still) must not append to the file just closed.
    for (int attempt = 0; attempt < 1000; ++attempt, stamp = stamp.addMSecs(1)) {
        path = QStringLiteral("%1/log_%2_%3.txt")
                   .arg(SystemHelper::configurationBasePath(), s.programName,
                        stamp.toString(QLatin1String(kOpenTimeFormat)));
        if (!QFileInfo::exists(path))
            break;
    }
    if (s.file.isOpen())
        s.file.close();
    s.file.setFileName(path);
    s.openedOn = openedAt.date();
    // Log lines may name devices and users: not readable by everyone.
    if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup)) {
        std::fprintf(stderr, "Failed to open %s\n", qPrintable(path));
        std::fflush(stderr);
    }
}

// When a file was opened: the name carries it (set-up time of the file), which
// survives copies and file systems that keep no birth time.
QDate creationDate(const QFileInfo &info, const QString &programName)
{
    const QString prefix = QStringLiteral("log_%1_").arg(programName);
    QString stamp = info.completeBaseName();
    if (stamp.startsWith(prefix)) {
        stamp = stamp.mid(prefix.size());
        const QDateTime fromName = QDateTime::fromString(stamp, QLatin1String(kOpenTimeFormat));
        if (fromName.isValid())
            return fromName.date();
    }
    const QDateTime born = info.birthTime();
    if (born.isValid())
        return born.toLocalTime().date();
    return info.lastModified().toLocalTime().date();
}

// The caller holds the mutex (or no other thread logs yet).
void deleteOldLogFiles(LogState &s, int maxAgeDays)
{
    QDir dir(SystemHelper::configurationBasePath());
    const QString filter = QStringLiteral("log_%1_*.txt").arg(s.programName);
    const QDate today = localTime(s, now()).date();
    // Newest first by the name's time stamp, which sorts as text.
    const QFileInfoList entries =
        dir.entryInfoList({filter}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::Reversed);
    const QString current = QFileInfo(s.file).absoluteFilePath();
    const qint64 budget = s.maxFileSize * Logger::MaxLogFiles;
    qint64 kept = 0;
    for (const QFileInfo &info : entries) {
        if (info.absoluteFilePath() == current) {
            kept += info.size();
            continue;
        }
        const bool tooOld = creationDate(info, s.programName).daysTo(today) >= maxAgeDays;
        const bool overBudget = kept + info.size() > budget;
        if (!tooOld && !overBudget) {
            kept += info.size();
            continue;
        }
        QFile old(info.absoluteFilePath());
        old.setPermissions(old.permissions() | QFileDevice::ReadOther | QFileDevice::WriteOther
                           | QFileDevice::WriteOwner);
        old.remove();
    }
}

// Writes the text (lines, the last without its line end) to the file and
// the console.
void writeText(LogState &s, const QDateTime &at, QString text)
{
    {
        QMutexLocker lock(&s.mutex);
        if (localTime(s, at).date() != s.openedOn
            || (s.file.isOpen() && s.file.size() >= s.maxFileSize)) {
            openLogFile(s);
            deleteOldLogFiles(s, Logger::MaxLogAgeDays);
        }
        if (s.file.isOpen()) {
            s.file.write(text.toUtf8());
            s.file.write("\n", 1);
            s.file.flush();
        }
    }

    text += QLatin1Char('\n');
    if (Platform::hasConsole())
        Platform::writeConsole(text);
    Platform::writeDebugOutput(text);
}

QString stampOf(const QDateTime &at)
{
    return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QString debugNote(int dropped, qint64 lastSecs)
{
    return QStringLiteral("(%1 debug lines were left out in the last %2 s: at most %3 are written per %4 s)")
        .arg(dropped)
        .arg(lastSecs)
        .arg(Logger::DebugBurst)
        .arg(Logger::DebugWindowSecs);
}

// The notes of the logger's windows, written at their ends by the logger's
// clock.
BurstNoteQueue &notes()
{
    static auto *queue = new BurstNoteQueue(&now);
    return *queue;
}

// What the logger's own bounds dropped, at their window's end: a place's
// warnings, or the debug lines over the budget.
class DroppedNote : public BurstNote
{
public:
    enum Kind { Warnings, DebugLines };
    DroppedNote(Kind kind, const QDateTime &start)
        : BurstNote(start, kind == Warnings ? Logger::WarningWindowSecs : Logger::DebugWindowSecs)
        , m_kind(kind)
    {
    }

protected:
    void write(int dropped, const QDateTime &at) const override
    {
        const qint64 secs = start.secsTo(at);
        writeText(state(), at,
                  QStringLiteral("%1 %2").arg(stampOf(at), m_kind == Warnings ? nextLineNote(dropped, "warning", secs)
                                                                              : debugNote(dropped, secs)));
    }

private:
    Kind m_kind;
};

// The caller holds the mutex. False when the line is to be dropped; a
// non-empty note tells how many the place's last window dropped, when this
// line comes before that window's end was noted.
bool passesBurst(LogState &s, QtMsgType type, const QMessageLogContext &context, const QDateTime &at, QString *note)
{
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return true;
    QByteArray key(context.file ? context.file : "?");
    key += ':' + QByteArray::number(context.line) + ':' + QByteArray(context.category ? context.category : "");
    if (!context.file && !context.line)
        return true; // no place to tell the sources apart
    BurstWindow &window = s.bursts[key];
    qint64 lastSecs = 0;
    if (const int dropped = window.roll(at, Logger::WarningWindowSecs, &lastSecs); dropped > 0)
        *note = nextLineNote(dropped, "warning", lastSecs);
    if (!window.take(Logger::WarningBurst)) {
        window.drop(notes(), [&] { return std::make_shared<DroppedNote>(DroppedNote::Warnings, window.start); });
        return false;
    }
    // Bounded: places in the code are finite, but keep the map small anyway.
    // The notes of windows dropped here stay with the queue.
    if (s.bursts.size() > 4096)
        s.bursts.clear();
    return true;
}

// The caller holds the mutex. False when a debug line is over the budget;
// a non-empty note tells how many the last window left out, with the first
// line of any kind after it when that comes before the window's end was
// noted.
bool passesDebugBudget(LogState &s, QtMsgType type, const QDateTime &at, QString *note)
{
    qint64 lastSecs = 0;
    if (const int dropped = s.debugLines.roll(at, Logger::DebugWindowSecs, &lastSecs); dropped > 0)
        *note = debugNote(dropped, lastSecs);
    if (type != QtDebugMsg || s.debugLines.take(Logger::DebugBurst))
        return true;
    s.debugLines.drop(notes(), [&] { return std::make_shared<DroppedNote>(DroppedNote::DebugLines, s.debugLines.start); });
    return false;
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogState &s = state();
    // One reading of the clock per line; a line held back costs no more.
    const QDateTime at = now();
    QString debugNote;
    QString note;
    bool passes = false;
    {
        QMutexLocker lock(&s.mutex);
        passes = passesDebugBudget(s, type, at, &debugNote) && passesBurst(s, type, context, at, &note);
    }
    if (!passes && debugNote.isEmpty())
        return;
    const QString stamp = stampOf(at);
    QString text;
    // The count of the debug lines left out comes even with a line that is
    // held back itself.
    if (!debugNote.isEmpty())
        text = QStringLiteral("%1 %2").arg(stamp, debugNote);
    if (passes) {
        const QString formatted = qFormatLogMessage(
            type, context,
            message.size() > Logger::MaxMessageLength
                ? message.left(Logger::MaxMessageLength)
                      + QStringLiteral("...(%1 more characters)").arg(message.size() - Logger::MaxMessageLength)
                : message);
        if (!note.isEmpty())
            text += QStringLiteral("%1%2 %3").arg(text.isEmpty() ? QString() : QStringLiteral("\n"), stamp, note);
        text += QStringLiteral("%1%2 %3").arg(text.isEmpty() ? QString() : QStringLiteral("\n"), stamp, formatted);
    }
    if (!text.isEmpty())
        writeText(s, at, text);
}

} // namespace

LoggerPrivate::LoggerPrivate(Logger *q)
    : QObject(q)
    , q_ptr(q)
{
    LogState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        s.programName = executableName();
        openLogFile(s);
        deleteOldLogFiles(s, Logger::MaxLogAgeDays);
    }
    qInstallMessageHandler(messageHandler);
    qSetMessagePattern(messagePattern());
}

QString LoggerPrivate::messagePattern()
{
    return QStringLiteral(
        "\033[1m%{threadid} %{if-category}\033[32m %{category}:%{endif} "
        "%{if-debug}\033[34m> %{function}%{endif}%{if-warning}\033[33m- %{function}%{endif}"
        "%{if-critical}\033[31m%{function}%{endif}%{if-fatal}\033[31mx %{function}%{endif}"
        "\033[0m %{message}");
}

Logger::Logger(QObject *parent)
    : QObject(parent)
    , d(new LoggerPrivate(this))
{
}

Logger::~Logger() = default;

void Logger::setClock(Clock clock)
{
    {
        QMutexLocker lock(&state().mutex);
        state().clock = std::move(clock);
    }
    notes().wake();
}

QString Logger::currentFilePath()
{
    QMutexLocker lock(&state().mutex);
    return state().file.isOpen() ? QFileInfo(state().file).absoluteFilePath() : QString();
}

void Logger::setMaxFileSize(qint64 bytes)
{
    QMutexLocker lock(&state().mutex);
    state().maxFileSize = bytes > 0 ? bytes : DefaultMaxFileSize;
}

