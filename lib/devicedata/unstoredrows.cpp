#include "unstoredrows.h"

#include "rowsinflight.h"
#include "sqlstorage.h"

#include <QLoggingCategory>

namespace {

const QString kModifierTimestamp = QStringLiteral("modifierTimestamp");
const QString kRemoved = QStringLiteral("tRem");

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

} // namespace

UnstoredRows::UnstoredRows(const QString &table, const QLoggingCategory &category, QObject *parent)
    : QObject(parent)
    , m_table(table)
    , m_category(category)
{
    m_retry.setParent(this);
    connect(&m_retry, &RoomWait::due, this, [this] {
        if (m_waiting > 0 || !m_clears.empty())
            emit retryDue();
    });
}

UnstoredRows::~UnstoredRows()
{
    // What still waits is lost with this: the tree need not wait for it.
    for (const auto &[key, entry] : m_rows)
        landed(entry.flight);
    for (const Clear &clear : m_clears)
        landed(clear.flight);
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
    m_maxRows = qMax(1, maxRows);
}

void UnstoredRows::erase(std::map<qint64, Row>::iterator it)
{
    if (!it->second.sent)
        --m_waiting;
    const std::function<void()> done = std::move(it->second.done);
    const qint64 flight = it->second.flight;
    m_rows.erase(it);
    landed(flight);
    if (done)
        done();
}

void UnstoredRows::add(qint64 key, const QVariantMap &row, std::function<void()> done)
{
    m_rows[key] = Row{row, false, false, std::move(done), flightNumber()};
    ++m_waiting;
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
        erase(it++);
        ++lost;
    }
    m_untoldLost += lost;
    if (m_untoldLost == 0 || !m_lines.admit("rows given up", m_category))
        return;
    qCWarning(m_category).noquote()
        << QStringLiteral("Table %1: %2 rows that the store did not take were given up; at most %3 wait for it.")
               .arg(m_table)
               .arg(m_untoldLost)
               .arg(m_maxRows);
    m_untoldLost = 0;
}

QVariantList UnstoredRows::take(qint64 at, QList<qint64> *keys, bool *again)
{
    if (again)
        *again = false;
    QVariantList rows;
    if (m_waiting == 0)
        return rows;
    rows.reserve(m_waiting);
    for (auto &[key, entry] : m_rows) {
        if (entry.sent)
            continue;
        entry.sent = true;
        if (again && entry.failedBefore)
            *again = true;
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
    constexpr size_t kMaxClears = 16;
    if (m_clears.size() > kMaxClears) {
        landed(m_clears.front().flight);
        m_clears.pop_front();
    }
    for (auto &[key, entry] : m_rows) {
        const QVariant removed = entry.row.value(kRemoved);
        if (removed.isValid() && !removed.isNull())
            continue;
        entry.row.insert(kRemoved, at);
        entry.row.insert(kModifierTimestamp, at);
    }
}

bool UnstoredRows::setWhereId(const QString &id, const QString &column, const QVariant &value)
{
    bool found = false;
    for (auto &[key, entry] : m_rows) {
        if (entry.row.value(QStringLiteral("id")).toString() != id)
            continue;
        entry.row.insert(column, value);
        found = true;
    }
    return found;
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
        erase(it++);
        ++waited;
    }
    return waited;
}

void UnstoredRows::stored(const QList<qint64> &keys, qint64 clearedUpTo)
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
        erase(it);
    }
    // The store takes rows again: a later failure starts with a short pause.
    m_failures = 0;
    if (m_waiting == 0 && m_clears.empty())
        m_retry.stop();
    if (caughtUp == 0 || !m_lines.admit("rows stored late", m_category) || !m_category.isInfoEnabled())
        return;
    QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).info().noquote()
        << QStringLiteral("Table %1: %2 rows that had waited for the store are stored.").arg(m_table).arg(caughtUp);
}

qint64 UnstoredRows::failed(const QList<qint64> &keys, int code)
{
    int back = 0;
    qint64 givenUp = 0;
    for (qint64 key : keys) {
        const auto it = m_rows.find(key);
        if (it == m_rows.end() || !it->second.sent)
            continue;
        if (!StorageProvider::mayHeal(code)) {
            // Sending it again would fail alike: only room, or a file that
            // opens again, is waited for.
            erase(it);
            ++m_untoldRefused;
            m_refusedCode = code;
            continue;
        }
        if (key < m_floor) {
            // Newer rows pushed it out of the table meanwhile.
            erase(it);
            ++givenUp;
            continue;
        }
        it->second.sent = false;
        it->second.failedBefore = true;
        ++m_waiting;
        ++back;
    }
    limitWaiting();
    if (m_untoldRefused > 0 && m_lines.admit("rows refused", m_category)) {
        qCWarning(m_category).noquote()
            << QStringLiteral("Table %1: %2 rows are lost: the store refused them with code %3, which is not a full "
                              "disk, so they are not sent again.")
                   .arg(m_table)
                   .arg(m_untoldRefused)
                   .arg(m_refusedCode);
        m_untoldRefused = 0;
    }
    if ((back == 0 && m_clears.empty()) || m_retry.isActive())
        return givenUp;
    // One more round of waiting: failures of rows sent meanwhile (the next
    // frames) do not make the pause longer.
    ++m_failures;
    const int pause = pauseMs();
    m_retry.start(pause);
    if (m_lines.admit("rows wait", m_category)) {
        qCWarning(m_category).noquote()
            << QStringLiteral("Table %1: %2 wait for the store, which did not take them (%3 tries in a row); "
                              "the next try once the disk has more room, in %4 ms at the latest, or with the next rows.")
                   .arg(m_table,
                        m_clears.empty() ? QStringLiteral("%1 rows").arg(m_waiting)
                                         : QStringLiteral("%1 rows and %2 all-clears").arg(m_waiting).arg(m_clears.size()))
                   .arg(m_failures)
                   .arg(pause);
    }
    return givenUp;
}
