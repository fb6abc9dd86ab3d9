#include "unstoredrows.h"

#include "rowsinflight.h"
#include "sqlstorage.h"
#include "windowend.h"

#include <QLoggingCategory>

#include <atomic>
#include <utility>

namespace {

const QString kModifierTimestamp = QStringLiteral("modifierTimestamp");
const QString kInsertTimestamp = QStringLiteral("insertTimestamp");
const QString kRemoved = QStringLiteral("tRem");
const QString kId = QStringLiteral("id");

// Places of the bounded lines (keys by address).
constexpr char kGivenUp[] = "rows given up";
constexpr char kRefused[] = "rows refused";
constexpr char kWait[] = "rows wait";
constexpr char kLate[] = "rows stored late";

int setting(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

int &firstPauseMs()
{
    static int ms = setting("ZVX_TABLE_ROWS_RETRY", 1000);
    return ms;
}

int &longestPauseMs()
{
    static int ms = setting("ZVX_TABLE_ROWS_RETRY_MAX", 60000);
    return ms;
}

// Read where tables are made, on their devices' threads.
std::atomic<int> &defaultMaxRows()
{
    static std::atomic<int> rows{UnstoredRows::DefaultMaxRows};
    return rows;
}

} // namespace

UnstoredRows::UnstoredRows(const QString &table, const QLoggingCategory &category, QObject *parent)
    : QObject(parent)
    , m_table(table)
    , m_category(category)
    , m_maxRows(defaultMaxRows())
{
    m_retry.setParent(this);
    connect(&m_retry, &RoomWait::due, this, [this] {
        m_roomWait = false;
        if (m_waiting > 0 || !m_clears.empty())
            emit retryDue();
    });
    m_untoldTimer.setParent(this);
    m_untoldTimer.setSingleShot(true);
    connect(&m_untoldTimer, &QTimer::timeout, this, [this] {
        // The window may not be over on the bursts' clock yet.
        const QDateTime now = LogBurst::now();
        const auto over = [this, &now](const char *place) {
            const QDateTime end = m_lines.windowEnd(place);
            if (windowOver(end, now))
                return true;
            startAtWindowEnd(m_untoldTimer, end);
            return false;
        };
        if (m_untoldLost > 0 && over(kGivenUp))
            warnGivenUp();
        if (m_untoldRefused > 0 && over(kRefused))
            warnRefused();
    });
}

UnstoredRows::~UnstoredRows()
{
    // What still waits is lost with this (a stop): the tree need not wait
    // for it.
    for (const auto &[key, entry] : m_rows)
        landed(entry.flight);
    for (const Row &entry : m_lost)
        landed(entry.flight);
    for (const Clear &clear : m_clears)
        landed(clear.flight);
    for (qint64 flight : m_handedFlights)
        landed(flight);
}

void UnstoredRows::setRowsInFlight(RowsInFlight *rows)
{
    m_flight = rows;
}

qint64 UnstoredRows::flightNumber()
{
    return m_flight ? m_flight->add() : 0;
}

void UnstoredRows::landed(qint64 flight)
{
    if (m_flight && flight > 0)
        m_flight->done(flight);
}

void UnstoredRows::setRetryPauses(int firstMs, int longestMs)
{
    firstPauseMs() = firstMs > 0 ? firstMs : setting("ZVX_TABLE_ROWS_RETRY", 1000);
    longestPauseMs() = longestMs > 0 ? longestMs : setting("ZVX_TABLE_ROWS_RETRY_MAX", 60000);
}

int UnstoredRows::pauseMs() const
{
    return pauseAfter(m_failures);
}

int UnstoredRows::pauseAfter(int failures)
{
    const int longest = qMax(firstPauseMs(), longestPauseMs());
    qint64 pause = firstPauseMs();
    for (int i = 1; i < failures && pause < longest; ++i)
        pause *= 2;
    return int(qMin<qint64>(pause, longest));
}

void UnstoredRows::setMaxRows(int maxRows)
{
    m_maxRows = qBound(1, maxRows, int(DefaultMaxRows));
}

void UnstoredRows::setDefaultMaxRows(int maxRows)
{
    defaultMaxRows() = maxRows > 0 ? maxRows : DefaultMaxRows;
}

void UnstoredRows::erase(std::map<qint64, Row>::iterator it, End end)
{
    const qint64 key = it->first;
    Row row = std::move(it->second);
    m_rows.erase(it);
    if (!row.sent)
        --m_waiting;
    if (const QString id = row.row.value(kId).toString(); !id.isEmpty()) {
        const auto indexed = m_keyOfId.constFind(id);
        if (indexed != m_keyOfId.cend() && *indexed == key)
            m_keyOfId.erase(indexed);
    }
    if (end == End::Lost) {
        m_newestLost = qMax(m_newestLost, key);
        m_lost.push_back(std::move(row));
        return;
    }
    landed(row.flight);
    if (row.done)
        row.done(true);
    for (const auto &then : row.then)
        then();
}

void UnstoredRows::tellLost()
{
    m_lostDue = false;
    if (m_lost.empty())
        return;
    std::vector<Row> lost;
    lost.swap(m_lost);
    // The table first: the value these rows came from must no longer count
    // as stored by the time the tree hears of them.
    emit this->lost(std::exchange(m_newestLost, 0));
    if (m_flight) {
        std::vector<qint64> flights;
        flights.reserve(lost.size());
        for (const Row &row : lost)
            flights.push_back(row.flight);
        m_flight->lost(flights);
    }
    for (Row &row : lost) {
        if (row.done)
            row.done(false);
        for (const auto &then : row.then)
            then();
    }
}

void UnstoredRows::add(qint64 key, const QVariantMap &row, std::function<void(bool stored)> done)
{
    Row &entry = m_rows[key];
    entry.row = row;
    entry.done = std::move(done);
    entry.flight = flightNumber();
    ++m_waiting;
    if (const QString id = row.value(kId).toString(); !id.isEmpty())
        m_keyOfId.insert(id, key);
    // Rows are let pile up only by a wait for room or for the table's keys:
    // otherwise all of them go with the next take(), a long list too.
    if (m_waiting <= m_maxRows || !(waitsForRoom() || m_heldForKeys))
        return;
    limitWaiting();
    // Told on the next turn: the table is taking a value now.
    if (!m_lost.empty() && !m_lostDue) {
        m_lostDue = true;
        QMetaObject::invokeMethod(this, [this] {
            if (m_lostDue)
                tellLost();
        }, Qt::QueuedConnection);
    }
}

void UnstoredRows::limitWaiting()
{
    // Only a table without a cap of its own gets here: the oldest rows that
    // the store did not take are given up rather than held without end.
    qint64 lost = 0;
    for (auto it = m_rows.begin(); m_waiting > m_maxRows && it != m_rows.end();) {
        if (it->second.sent) {
            ++it;
            continue;
        }
        erase(it++, End::Lost);
        ++lost;
    }
    m_untoldLost += lost;
    warnGivenUp();
}

void UnstoredRows::warnGivenUp()
{
    if (m_untoldLost == 0)
        return;
    if (!m_lines.admit(kGivenUp, m_category)) {
        startAtWindowEnd(m_untoldTimer, m_lines.windowEnd(kGivenUp));
        return;
    }
    qCWarning(m_category).noquote()
        << QStringLiteral("Table %1: %2 rows that the store did not take were given up; at most %3 wait for it.")
               .arg(m_table)
               .arg(m_untoldLost)
               .arg(m_maxRows);
    m_untoldLost = 0;
}

void UnstoredRows::warnRefused()
{
    if (m_untoldRefused == 0)
        return;
    if (!m_lines.admit(kRefused, m_category)) {
        startAtWindowEnd(m_untoldTimer, m_lines.windowEnd(kRefused));
        return;
    }
    qCWarning(m_category).noquote()
        << QStringLiteral("Table %1: %2 rows are lost: the store refused them with code %3, which is not a full "
                          "disk, so they are not sent again.")
               .arg(m_table)
               .arg(m_untoldRefused)
               .arg(m_refusedCode);
    m_untoldRefused = 0;
}

void UnstoredRows::addKept(qint64 key, const QVariantMap &row)
{
    add(key, row);
    m_rows[key].failedBefore = true;
}

void UnstoredRows::lastTry()
{
    for (auto &[key, entry] : m_rows) {
        if (!entry.sent)
            continue;
        entry.sent = false;
        entry.failedBefore = true;
        ++m_waiting;
    }
    m_retry.stop();
    m_roomWait = false;
}

void UnstoredRows::handOver(QList<std::pair<qint64, QVariantMap>> *rows, QList<std::pair<qint64, qint64>> *clears)
{
    // What is kept is bounded as what waits: the oldest beyond it are lost,
    // said, and the table hears of them before it is kept.
    qint64 lost = 0;
    while (m_rows.size() > size_t(m_maxRows)) {
        erase(m_rows.begin(), End::Lost);
        ++lost;
    }
    if (lost > 0) {
        m_untoldLost += lost;
        warnGivenUp();
        tellLost();
    }
    // Their flights land only as this goes: the tree that saw them is not
    // to be written before they are kept (see DeviceWorkerStore::flushDirty).
    for (auto &[key, entry] : m_rows) {
        rows->append({key, entry.row});
        m_handedFlights.push_back(entry.flight);
    }
    for (const Clear &clear : m_clears) {
        clears->append({clear.upTo, clear.at});
        m_handedFlights.push_back(clear.flight);
    }
    m_rows.clear();
    m_keyOfId.clear();
    m_clears.clear();
    m_waiting = 0;
    m_retry.stop();
    m_roomWait = false;
}

std::vector<qint64> UnstoredRows::keys() const
{
    std::vector<qint64> keys;
    keys.reserve(m_rows.size());
    for (const auto &entry : m_rows)
        keys.push_back(entry.first);
    return keys;
}

void UnstoredRows::keptUpTo(qint64 key, QList<std::pair<qint64, QVariantMap>> *rows,
                            QList<std::pair<qint64, qint64>> *clears) const
{
    for (auto it = m_rows.cbegin(); it != m_rows.cend() && it->first <= key; ++it)
        rows->append({it->first, it->second.row});
    for (const Clear &clear : m_clears) {
        if (clear.upTo <= key)
            clears->append({clear.upTo, clear.at});
    }
}

bool UnstoredRows::holdsUpTo(qint64 key) const
{
    return (!m_rows.empty() && m_rows.cbegin()->first <= key) || (!m_clears.empty() && m_clears.front().upTo <= key);
}

QVariantList UnstoredRows::take(qint64 at, QList<qint64> *keys, bool *again, bool asCame)
{
    if (again)
        *again = false;
    QVariantList rows;
    // What waits from now on is new to every read; a failure says otherwise.
    asCame = asCame && !std::exchange(m_missed, false);
    if (m_waiting == 0)
        return rows;
    rows.reserve(m_waiting);
    for (auto &[key, entry] : m_rows) {
        if (entry.sent)
            continue;
        entry.sent = true;
        if (again && entry.failedBefore)
            *again = true;
        // A row refused before was missed by the reads made meanwhile.
        if (!asCame || entry.failedBefore)
            entry.row.insert(kModifierTimestamp, at);
        rows << entry.row;
        if (keys)
            keys->append(key);
    }
    m_waiting = 0;
    return rows;
}

void UnstoredRows::clear(qint64 upTo, qint64 at)
{
    if (!m_clears.empty() && m_clears.back().upTo >= upTo) {
        // No row came since the last one: it clears them all already.
    } else {
        m_clears.push_back({upTo, at, flightNumber()});
    }
    // Lists that keep failing leave all-clears behind: the oldest is given
    // up for the next, which covers its rows too (at a later time).
    if (m_clears.size() > size_t(MaxClears)) {
        landed(m_clears.front().flight);
        m_clears.pop_front();
    }
    // Rows up to the last bound took an all-clear already: only those since
    // are looked at.
    for (auto it = m_rows.upper_bound(m_clearedUpTo); it != m_rows.end() && it->first <= upTo; ++it) {
        QVariantMap &row = it->second.row;
        const QVariant removed = row.value(kRemoved);
        if (removed.isValid() && !removed.isNull())
            continue;
        row.insert(kRemoved, at);
        row.insert(kModifierTimestamp, at);
    }
    m_clearedUpTo = qMax(m_clearedUpTo, upTo);
}

bool UnstoredRows::setWhereId(const QString &id, const QString &column, const QVariant &value,
                              std::function<void()> then)
{
    const auto indexed = m_keyOfId.constFind(id);
    if (indexed == m_keyOfId.cend())
        return false;
    const auto it = m_rows.find(*indexed);
    if (it == m_rows.end())
        return false;
    it->second.row.insert(column, value);
    if (then)
        it->second.then.push_back(std::move(then));
    return true;
}

qint64 UnstoredRows::dropBelow(qint64 key)
{
    m_floor = qMax(m_floor, key);
    qint64 waited = 0;
    for (auto it = m_rows.begin(); it != m_rows.end() && it->first < key;) {
        if (it->second.sent) {
            ++it; // its answer tells whether it is in the table
            continue;
        }
        erase(it++, End::Capped);
        ++waited;
    }
    return waited;
}

int UnstoredRows::erase(const QList<qint64> &keys, qint64 clearedUpTo)
{
    while (!m_clears.empty() && m_clears.front().upTo <= clearedUpTo) {
        landed(m_clears.front().flight);
        m_clears.pop_front();
    }
    int caughtUp = 0;
    for (qint64 key : keys) {
        const auto it = m_rows.find(key);
        if (it == m_rows.end())
            continue;
        if (it->second.failedBefore)
            ++caughtUp;
        erase(it, End::Stored);
    }
    return caughtUp;
}

void UnstoredRows::stored(const QList<qint64> &keys, qint64 clearedUpTo)
{
    const int caughtUp = erase(keys, clearedUpTo);
    // The store takes rows again: a later failure starts with a short pause,
    // and what waits goes now.
    m_failures = 0;
    if (m_waiting == 0 && m_clears.empty())
        m_retry.stop();
    else if (m_retry.isActive())
        m_retry.start(0);
    if (caughtUp == 0 || !m_lines.admit(kLate, m_category) || !m_category.isInfoEnabled())
        return;
    QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).info().noquote()
        << QStringLiteral("Table %1: %2 rows that had waited for the store are stored.").arg(m_table).arg(caughtUp);
}

qint64 UnstoredRows::failed(const QList<qint64> &keys, int code)
{
    const bool heals = StorageProvider::mayHeal(code);
    int back = 0;
    qint64 givenUp = 0;
    for (qint64 key : keys) {
        const auto it = m_rows.find(key);
        if (it == m_rows.end() || !it->second.sent)
            continue;
        if (!heals) {
            // Sending it again would fail alike: only causes that go away
            // are waited for.
            erase(it, End::Lost);
            ++m_untoldRefused;
            m_refusedCode = code;
            continue;
        }
        if (key < m_floor) {
            // Newer rows pushed it out of the table meanwhile.
            erase(it, End::Capped);
            ++givenUp;
            continue;
        }
        it->second.sent = false;
        it->second.failedBefore = true;
        ++m_waiting;
        ++back;
    }
    if (m_waiting > m_maxRows)
        limitWaiting();
    warnRefused();
    const bool waits = back > 0 || !m_clears.empty();
    // The reads queued behind the insert went without it.
    if (waits)
        m_missed = true;
    if (waits && heals)
        m_roomWait = true;
    if (heals)
        m_waitCode = code;
    if (waits && !m_retry.isActive()) {
        // One more round of waiting: failures of rows sent meanwhile do
        // not make the pause longer.
        ++m_failures;
        const int pause = pauseMs();
        m_roomWait = heals;
        m_retry.start(pause);
        if (m_lines.admit(kWait, m_category)) {
            qCWarning(m_category).noquote()
                << QStringLiteral("Table %1: %2 wait for the store, which did not take them (%3 tries in a row), "
                                  "as %4; the next try, with the rows that come meanwhile, once that has gone, in "
                                  "%5 ms at the latest.")
                       .arg(m_table,
                            m_clears.empty()
                                ? QStringLiteral("%1 rows").arg(m_waiting)
                                : QStringLiteral("%1 rows and %2 all-clears").arg(m_waiting).arg(m_clears.size()))
                       .arg(m_failures)
                       .arg(StorageProvider::healingCause(m_waitCode))
                       .arg(pause);
        }
    }
    tellLost();
    return givenUp;
}

void UnstoredRows::shiftKeys(qint64 from, qint64 delta)
{
    if (delta <= 0)
        return;
    // Moved apart first: a shifted key may be one not shifted yet.
    std::map<qint64, Row> shifted;
    for (auto it = m_rows.lower_bound(from); it != m_rows.end();) {
        auto node = m_rows.extract(it++);
        node.key() += delta;
        node.mapped().row.insert(kInsertTimestamp, node.key());
        shifted.insert(std::move(node));
    }
    m_rows.merge(shifted);
    for (qint64 &key : m_keyOfId) {
        if (key >= from)
            key += delta;
    }
    for (Clear &clear : m_clears) {
        if (clear.upTo >= from)
            clear.upTo += delta;
    }
    if (m_clearedUpTo >= from)
        m_clearedUpTo += delta;
    if (m_floor >= from)
        m_floor += delta;
}

qint64 UnstoredRows::newestUnstoredKey() const
{
    const qint64 row = m_rows.empty() ? -1 : m_rows.crbegin()->first;
    return m_clears.empty() ? row : qMax(row, m_clears.back().upTo);
}

qint64 UnstoredRows::answered(const QList<qint64> &keys, const SqlStorage::RowsAnswer &answer, qint64 clearedUpTo)
{
    if (answer.whole()) {
        stored(keys, clearedUpTo);
        return 0;
    }
    QList<qint64> in;
    // The rows that failed, by code; a list has one or two codes.
    std::map<int, QList<qint64>> out;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const int code = i < answer.codes.size() ? answer.codes.at(i) : int(SqlStorage::Refused);
        if (code == SqlStorage::Inserted)
            in.append(keys.at(i));
        else
            out[code].append(keys.at(i));
    }
    // The others wait (or are lost) as after any failure: the pause the
    // failure starts is not cut short by the rows that went in.
    erase(in, 0);
    // Without a row that failed (its "then" did), the all-clears wait.
    if (out.empty())
        return failed({}, answer.then);
    qint64 givenUp = 0;
    for (const auto &[code, failedKeys] : out)
        givenUp += failed(failedKeys, code);
    return givenUp;
}
