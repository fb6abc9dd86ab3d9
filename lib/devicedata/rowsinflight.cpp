/*
 * Numbers rows upwards from 1 and keeps the open ones in an ordered set, so the oldest is its
 * first element.
 */
#include "rowsinflight.h"

#include "storageprovider.h"

RowsInFlight::RowsInFlight(QObject *parent)
    : QObject(parent)
{
}

RowsInFlight *RowsInFlight::of(StorageProvider *sqlStore)
{
    if (!sqlStore)
        return nullptr;
    if (auto *existing = sqlStore->findChild<RowsInFlight *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new RowsInFlight(sqlStore);
}

qint64 RowsInFlight::add()
{
    const qint64 number = m_next++;
    m_pending.insert(number);
    return number;
}

void RowsInFlight::done(qint64 number)
{
    if (m_pending.erase(number) > 0)
        emit progressed();
}

void RowsInFlight::lost(const std::vector<qint64> &numbers)
{
    // Zero means none found, as numbers start at 1. With 3 and 5 pending, losing 5, 4 and 3
    // reports 3.
    qint64 lowest = 0;
    for (qint64 number : numbers) {
        if (m_pending.erase(number) > 0 && (lowest == 0 || number < lowest))
            lowest = number;
    }
    if (lowest == 0)
        return;
    emit rowsLost(lowest);
    emit progressed();
}
