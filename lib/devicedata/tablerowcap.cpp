#include "tablerowcap.h"

#include "storageprovider.h"
#include "unstoredrows.h"
#include "windowend.h"

#include <QLoggingCategory>

#include <algorithm>
#include <iterator>

namespace {
const QString kTable = QStringLiteral("table");
// The cap of the innermost TableRowCap::Scope on this thread.
thread_local int scopedMaxRows = 0;

constexpr char kOverCap[] = "rows over the cap";

// Frames from outside cause these lines: one bound for every table of every
// device, not one per table.
SharedLogBurst &capLines()
{
    static SharedLogBurst lines;
    return lines;
}
} // namespace

TableRowCap::Scope::Scope(int maxRows)
    : m_outer(scopedMaxRows)
{
    scopedMaxRows = qMax(0, maxRows);
}

TableRowCap::Scope::~Scope()
{
    scopedMaxRows = m_outer;
}

int TableRowCap::scoped()
{
    return scopedMaxRows;
}

TableRowCap::TableRowCap(int maxRows, const QLoggingCategory &category)
    : m_maxRows(qMax(1, maxRows))
    , m_category(category)
{
    m_untoldTimer.setSingleShot(true);
    QObject::connect(&m_untoldTimer, &QTimer::timeout, &m_untoldTimer, [this] {
        // The window may not be over on the bursts' clock yet.
        const QDateTime end = capLines().windowEnd(kOverCap);
        if (windowOver(end, LogBurst::now()))
            tell(m_table);
        else
            startAtWindowEnd(m_untoldTimer, end);
    });
}

qint64 TableRowCap::load(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context)
{
    if (!m_loadRetry.hasExpired())
        return 0;
    // Rows added while the keys were unknown may still wait for the store
    // (or be on their way to it), so not be among the keys read: they stay
    // counted, else the table would keep them beyond the cap for good.
    std::deque<qint64> added;
    added.swap(m_keys);
    m_loaded = true;
    if (!store) {
        m_keys.swap(added);
        return 0;
    }
    // One more than kept: whether rows lie beyond the cap.
    int failure = 0;
    const QVariant read =
        store->readSync(QString(), [&failure](const int &code) { failure = code; },
                        QVariantMap{{QStringLiteral("statement"), QStringLiteral("select")},
                                    {kTable, table},
                                    {table, QVariantList{keyColumn}},
                                    {QStringLiteral("order"), QVariantMap{{keyColumn, QStringLiteral("DESC")}}},
                                    {QStringLiteral("limit"), m_maxRows + 1}});
    if (!read.isValid()) {
        // Not an empty table: the rows it holds are unknown, and counted
        // as none the cap would never remove them. Asked again with the
        // next frame.
        m_loaded = false;
        m_keys.swap(added);
        m_loadRetry.setRemainingTime(UnstoredRows::pauseAfter(++m_loadFailures));
        if (capLines().admit("cap keys", m_category))
            qCWarning(m_category).noquote()
                << QStringLiteral("Table %1: the keys it holds cannot be read for its cap (code %2); they are asked "
                                  "for again with a later frame")
                       .arg(table)
                       .arg(failure);
        return 0;
    }
    const QVariantList rows = read.toList();
    for (const QVariant &row : rows)
        m_keys.push_front(row.toMap().value(table).toMap().value(keyColumn).toLongLong());
    if (m_keys.size() > size_t(m_maxRows)) {
        m_keys.pop_front();
        // An earlier run (or a run before frames capped it) left more.
        store->write(QString(), removeRequest(table, keyColumn, m_keys.front()), context,
                     [table, category = &m_category](const int &code) {
                         qCWarning(*category).noquote()
                             << QStringLiteral("Cannot remove the oldest rows of table %1 (code %2)").arg(table).arg(code);
                     });
        if (m_category.isInfoEnabled())
            QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).info().noquote()
                << QStringLiteral("Table %1 keeps its newest %2 rows; the older ones were removed.")
                       .arg(table)
                       .arg(m_maxRows);
    }
    if (!added.empty()) {
        // Both ascending; a row stored meanwhile is in both.
        std::deque<qint64> keys;
        std::merge(m_keys.begin(), m_keys.end(), added.begin(), added.end(), std::back_inserter(keys));
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        m_keys.swap(keys);
    }
    return m_keys.empty() ? 0 : m_keys.back();
}

void TableRowCap::added(qint64 key)
{
    m_keys.push_back(key);
}

void TableRowCap::shiftKeys(qint64 from, qint64 delta)
{
    for (qint64 &key : m_keys) {
        if (key >= from)
            key += delta;
    }
    for (Removal &removal : m_removals) {
        if (removal.below >= from)
            removal.below += delta;
    }
}

qint64 TableRowCap::prune(qint64 *over)
{
    const qint64 beyond = qMax<qint64>(0, qint64(m_keys.size()) - m_maxRows);
    if (over)
        *over = beyond;
    if (beyond == 0)
        return 0;
    m_keys.erase(m_keys.begin(), m_keys.begin() + beyond);
    return m_keys.front();
}

void TableRowCap::toRemove(qint64 below, qint64 rows)
{
    if (below <= 0)
        return;
    if (!m_removals.empty() && m_removals.back().below >= below) {
        m_removals.back().rows += qMax<qint64>(0, rows);
        return;
    }
    m_removals.push_back({below, qMax<qint64>(0, rows)});
    // Inserts that keep failing leave bounds behind: the older ones merge
    // into the next, whose removal takes their rows too.
    constexpr size_t kMaxRemovals = 16;
    if (m_removals.size() > kMaxRemovals) {
        m_removals[1].rows += m_removals[0].rows;
        m_removals.pop_front();
    }
}

void TableRowCap::notRemoved(qint64 rows)
{
    m_untoldLeftOut += qMax<qint64>(0, rows);
    for (auto it = m_removals.rbegin(); rows > 0 && it != m_removals.rend(); ++it) {
        const qint64 taken = qMin(rows, it->rows);
        it->rows -= taken;
        rows -= taken;
    }
}

void TableRowCap::removed(qint64 below)
{
    while (!m_removals.empty() && m_removals.front().below <= below) {
        m_untold += m_removals.front().rows;
        m_removals.pop_front();
    }
}

void TableRowCap::tell(const QString &table, bool leftOutOnly)
{
    // What a dropped line would have told is kept and told with the
    // table's next line, or at the end of the window.
    if (m_untold + m_untoldLeftOut == 0 || (leftOutOnly && m_untoldLeftOut == 0) || !m_category.isInfoEnabled())
        return;
    m_table = table;
    if (!capLines().admit(kOverCap, m_category)) {
        startAtWindowEnd(m_untoldTimer, capLines().windowEnd(kOverCap));
        return;
    }
    QMessageLogger logger(nullptr, 0, nullptr, m_category.categoryName());
    if (m_untoldLeftOut == 0) {
        logger.info().noquote() << QStringLiteral("Table %1 keeps its newest %2 rows: %3 older rows were removed.")
                                       .arg(table)
                                       .arg(m_maxRows)
                                       .arg(m_untold);
    } else {
        logger.info().noquote()
            << QStringLiteral("Table %1 keeps its newest %2 rows: %3 older rows were removed, and %4 older entries "
                              "of message lists were not written.")
                   .arg(table)
                   .arg(m_maxRows)
                   .arg(m_untold)
                   .arg(m_untoldLeftOut);
    }
    m_untold = 0;
    m_untoldLeftOut = 0;
}

QVariantMap TableRowCap::removeRequest(const QString &table, const QString &keyColumn, qint64 below)
{
    return {{QStringLiteral("statement"), QStringLiteral("delete")},
            {kTable, table},
            {QStringLiteral("where"),
             QVariantMap{{keyColumn, QVariantMap{{QStringLiteral("operator"), QStringLiteral("<")},
                                                 {QStringLiteral("value"), below}}}}}};
}
