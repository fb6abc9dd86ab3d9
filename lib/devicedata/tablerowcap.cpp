#include "tablerowcap.h"

#include "storageprovider.h"

#include <QLoggingCategory>

namespace {
const QString kTable = QStringLiteral("table");
// The cap of the innermost TableRowCap::Scope on this thread.
thread_local int scopedMaxRows = 0;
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
}

qint64 TableRowCap::load(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context)
{
    m_keys.clear();
    m_loaded = true;
    if (!store)
        return 0;
    // One more than kept: whether rows lie beyond the cap.
    const QVariantList rows =
        store->readSync(QString(), {},
                        QVariantMap{{QStringLiteral("statement"), QStringLiteral("select")},
                                    {kTable, table},
                                    {table, QVariantList{keyColumn}},
                                    {QStringLiteral("order"), QVariantMap{{keyColumn, QStringLiteral("DESC")}}},
                                    {QStringLiteral("limit"), m_maxRows + 1}})
            .toList();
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
    return m_keys.empty() ? 0 : m_keys.back();
}

void TableRowCap::added(qint64 key)
{
    m_keys.push_back(key);
}

qint64 TableRowCap::prune(const QString &table)
{
    qint64 below = 0;
    if (m_keys.size() > size_t(m_maxRows)) {
        const qint64 over = qint64(m_keys.size()) - m_maxRows;
        m_keys.erase(m_keys.begin(), m_keys.begin() + over);
        m_untold += over;
        below = m_keys.front();
    }
    if (m_untold + m_untoldLeftOut == 0 || !m_lines.admit("rows over the cap", m_category)
        || !m_category.isInfoEnabled())
        return below;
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
    return below;
}

QVariantMap TableRowCap::removeRequest(const QString &table, const QString &keyColumn, qint64 below)
{
    return {{QStringLiteral("statement"), QStringLiteral("delete")},
            {kTable, table},
            {QStringLiteral("where"),
             QVariantMap{{keyColumn, QVariantMap{{QStringLiteral("operator"), QStringLiteral("<")},
                                                 {QStringLiteral("value"), below}}}}}};
}
