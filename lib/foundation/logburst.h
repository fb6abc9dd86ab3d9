#pragma once

#include <QDateTime>
#include <QHash>
#include <QMutex>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QLoggingCategory;
class QTimer;

// The count of the lines one window dropped, shared by the window's owner
// and the queue of notes: whichever takes it first (the owner at the next
// line after the window, the queue at the window's end, the owner when it
// goes) writes the note, so there is one note per window, and none written
// after the owner went touches it.
class BurstNote
{
public:
    BurstNote(const QDateTime &start, int windowSecs)
        : start(start)
        , end(start.addSecs(windowSecs))
    {
    }
    virtual ~BurstNote() = default;
    BurstNote(const BurstNote &) = delete;
    BurstNote &operator=(const BurstNote &) = delete;

    const QDateTime start;
    const QDateTime end;

    // Whether the window is over at at (or the clock went back before it).
    bool endedBy(const QDateTime &at) const { return at >= end || at < start; }
    // Counts one more dropped line; false once the note was taken.
    bool add();
    // The count, to the first caller only; 0 to every other.
    int take();
    bool taken() const { return m_dropped.load(std::memory_order_relaxed) < 0; }
    // Writes the note at time at unless someone else took it.
    void writeAt(const QDateTime &at);

protected:
    // Writes the note on dropped lines, at time at. Any thread.
    virtual void write(int dropped, const QDateTime &at) const = 0;

private:
    std::atomic<int> m_dropped{1};
};

// Holds the notes of windows that dropped lines and writes each at its
// window's end, from one timer in the thread of the application object,
// whether or not another line comes. One queue per clock; never freed.
// Notes still held when the application object goes are written then.
class BurstNoteQueue
{
public:
    using Now = QDateTime (*)();
    explicit BurstNoteQueue(Now now)
        : m_now(now)
    {
    }
    BurstNoteQueue(const BurstNoteQueue &) = delete;
    BurstNoteQueue &operator=(const BurstNoteQueue &) = delete;

    // Any thread.
    void add(std::shared_ptr<BurstNote> note);
    // The clock was replaced: the timer is set anew by it.
    void wake();

private:
    void postArm(); // with m_mutex held
    void arm();
    void serve();
    void writeAll();

    const Now m_now;
    QMutex m_mutex;
    // A heap, earliest end first.
    std::vector<std::shared_ptr<BurstNote>> m_notes;
    bool m_armPosted = false;
    QTimer *m_timer = nullptr; // the application's thread only
};

// One window of the limit on lines from one place: at most Logger::WarningBurst
// lines within Logger::WarningWindowSecs; the rest are counted.
struct BurstWindow
{
    QDateTime start;
    int passed = 0;
    // The count of the lines this window dropped, once it dropped one.
    std::shared_ptr<BurstNote> dropped;

    // Opens a new window when the current one is over (or the clock went
    // back) and returns how many lines the last one dropped unless their
    // note was written already, *lastSecs its length.
    int roll(const QDateTime &at, int windowSecs, qint64 *lastSecs);
    // Whether one more line fits in the window within limit.
    bool take(int limit);
    // Counts a line that did not fit. The first one makes the note
    // (makeNote(), its count at 1) and hands it to queue.
    template<typename MakeNote>
    void drop(BurstNoteQueue &queue, MakeNote &&makeNote)
    {
        if (dropped && dropped->add())
            return;
        // None yet, or the queue took it as this line came: a new one.
        dropped = makeNote();
        queue.add(dropped);
    }
};

// The note of a window whose next line follows it; what names the kind of
// line.
QString nextLineNote(int dropped, const char *what, qint64 lastSecs);

// Info lines that a device can cause at every request (a read that fails, an
// answer that is refused) are kept in bounds as the logger keeps warnings,
// per object: one device's failures never hide another's. Used in one thread.
class LogBurst
{
public:
    using Clock = std::function<QDateTime()>;
    // Replaces the time source of every burst (tests); an empty function
    // restores the system clock. The ends of the windows are looked at again
    // by the new clock.
    static void setClock(Clock clock);
    // The time the bursts go by.
    static QDateTime now();

    LogBurst() = default;
    // Writes the notes of its windows that dropped lines.
    ~LogBurst();
    LogBurst(const LogBurst &) = delete;
    LogBurst &operator=(const LogBurst &) = delete;

    // Whether the line from place may be written now. When lines from there
    // were dropped, a note with their number goes to category at the end of
    // their window, or before this line when it comes first.
    bool admit(const char *place, const QLoggingCategory &category);
    // When the window of lines from place ends (on now()'s clock); invalid
    // when none is open.
    QDateTime windowEnd(const char *place) const;

private:
    QHash<const char *, BurstWindow> m_windows;
};

// A LogBurst with one window per place and key (a user id, say): one key's
// lines never hide another's. At most MaxKeys windows are kept: windows that
// are over make room first, and when none is over, a new key shares one
// window with the others that found no room. Used in one thread.
class KeyedLogBurst
{
public:
    static constexpr int MaxKeys = 64;

    KeyedLogBurst() = default;
    // Writes the notes of its windows that dropped lines.
    ~KeyedLogBurst();
    KeyedLogBurst(const KeyedLogBurst &) = delete;
    KeyedLogBurst &operator=(const KeyedLogBurst &) = delete;

    // As LogBurst::admit; a note that no line of the key follows names the
    // place and the key.
    bool admit(const char *place, qint64 key, const QLoggingCategory &category);

private:
    using Key = std::pair<const char *, qint64>;
    void forgetEndedWindows(const QDateTime &at);

    QHash<Key, BurstWindow> m_windows;
};

// A LogBurst for lines whose objects an outsider makes anew at every event
// (one per announced device, per datagram): one window per place for all of
// them. Usable from any thread.
class SharedLogBurst
{
public:
    bool admit(const char *place, const QLoggingCategory &category)
    {
        QMutexLocker lock(&m_mutex);
        return m_burst.admit(place, category);
    }
    QDateTime windowEnd(const char *place)
    {
        QMutexLocker lock(&m_mutex);
        return m_burst.windowEnd(place);
    }

private:
    QMutex m_mutex;
    LogBurst m_burst;
};
