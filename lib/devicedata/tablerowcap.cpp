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
        remove(store, table, keyColumn, context, m_keys.front());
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

void TableRowCap::prune(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context)
{
    if (m_keys.size() <= size_t(m_maxRows))
        return;
    const qint64 over = qint64(m_keys.size()) - m_maxRows;
    m_keys.erase(m_keys.begin(), m_keys.begin() + over);
    m_untold += over;
    if (store)
        remove(store, table, keyColumn, context, m_keys.front());
    if (m_lines.admit("rows over the cap", m_category) && m_category.isInfoEnabled()) {
        QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).info().noquote()
            << QStringLiteral("Table %1 keeps its newest %2 rows: %3 older rows were removed.")
                   .arg(table)
                   .arg(m_maxRows)
                   .arg(m_untold);
        m_untold = 0;
    }
}

void TableRowCap::remove(StorageProvider *store, const QString &table, const QString &keyColumn, QObject *context,
                         qint64 below)
{
    store->write(QString(),
                 QVariantMap{{QStringLiteral("statement"), QStringLiteral("delete")},
                             {kTable, table},
                             {QStringLiteral("where"),
                              QVariantMap{{keyColumn, QVariantMap{{QStringLiteral("operator"), QStringLiteral("<")},
                                                                  {QStringLiteral("value"), below}}}}}},
                 context, [table, category = &m_category](const int &code) {
                     qCWarning(*category).noquote()
                         << QStringLiteral("Cannot remove the oldest rows of table %1 (code %2)").arg(table).arg(code);
                 });
}
