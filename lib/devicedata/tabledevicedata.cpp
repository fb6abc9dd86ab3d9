#include "tabledevicedata.h"
#include "tabledevicedata_p.h"

#include "devicedata_p.h"
#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "keptrows.h"
#include "rowcommits.h"
#include "rowsinflight.h"

#include "sqlstorage.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QUuid>

ZVX_REGISTER_DEVICE_DATA_ITEM(TableDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(MessageDeviceData)
ZVX_REGISTER_DEVICE_DATA_ITEM(ReportDeviceData)

namespace {

const int registeredConfirmCallback = [] {
    qRegisterMetaType<std::function<void(QVariant &)>>("std::function<void(QVariant&)>");
    return 0;
}();

Q_LOGGING_CATEGORY(lcTable, "zvx.device.table")

const QString insertTimestampKey = QStringLiteral("insertTimestamp");
const QString modifierTimestampKey = QStringLiteral("modifierTimestamp");

// The innermost TableDeviceData::ReadScope of this thread.
thread_local TableDeviceData::ReadScope *currentReads = nullptr;

TableDeviceData::Clock &tableClock()
{
    static TableDeviceData::Clock clock;
    return clock;
}

qint64 nowMs()
{
    return tableClock() ? tableClock()() : QDateTime::currentMSecsSinceEpoch();
}

StorageProvider *sqlStore(const DeviceData *node)
{
    return node->storages().value(Types::Sql, nullptr);
}

QVariantMap condition(const QString &op, const QVariant &value)
{
    return {{QStringLiteral("operator"), op}, {QStringLiteral("value"), value}};
}

// Update requests carry their assignments as a column -> value map: the
// store binds every value, so nothing taken from a message reaches the SQL
// text.
QVariantMap updateRequest(const QString &table, const QVariantMap &set, const QVariantMap &where)
{
    return {{QStringLiteral("statement"), QStringLiteral("update")},
            {QStringLiteral("table"), table},
            {QStringLiteral("set"), set},
            {QStringLiteral("where"), where}};
}

// Applies rule to a map, or to each map of a list; of a list only to its
// newest entries when newest >= 0. Rows of one list need no pause between
// them: keyRow() gives each a key of its own. The entries left out.
qsizetype forEachRow(const QVariant &value, const std::function<void(QVariantMap)> &rule, qsizetype newest = -1)
{
    if (DeviceDataHelper::isMap(value)) {
        rule(value.toMap());
        return 0;
    }
    if (!DeviceDataHelper::isList(value))
        return 0;
    const QVariantList list = value.toList();
    const qsizetype first = newest < 0 ? 0 : qMax<qsizetype>(0, list.size() - newest);
    for (auto it = list.cbegin() + first; it != list.cend(); ++it) {
        if (DeviceDataHelper::isMap(*it))
            rule(it->toMap());
    }
    return first;
}

void stampAdded(QVariantMap &row)
{
    if (!row.value(QStringLiteral("tAdd")).isValid())
        row.insert(QStringLiteral("tAdd"), QString::number(nowMs()));
}

} // namespace

TableDeviceData::TableDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages,
                                 const QString &contentType)
    : DeviceData(meta, parent, storages, contentType)
    , td(new TableDeviceDataPrivate(this))
{
    StorageProvider *store = sqlStore(this);
    if (!store || meta.isEmpty())
        return;
    const QVariant entry = meta.first();
    if (!entry.isValid() || entry.isNull() || !entry.canConvert<QVariantMap>())
        return;
    // The node's properties: the meta given here over the template defaults,
    // so a meta without its own "headers" gets the item type's columns.
    const QVariant properties = branch(BranchProperties, QDateTime());
    if (!properties.canConvert<QVariantMap>())
        return;
    const QVariant headers = properties.toMap().value(QStringLiteral("headers"));
    if (!headers.canConvert<QVariantList>() || headers.toList().isEmpty())
        return;

    QVariantMap columns;
    for (const QVariant &header : headers.toList()) {
        if (header.canConvert<QString>())
            columns.insert(header.toString(), QVariantMap{{QStringLiteral("type"), QStringLiteral("TEXT")}});
    }
    columns.insert(insertTimestampKey,
                   QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")}, {QStringLiteral("key"), true}});
    columns.insert(modifierTimestampKey, QVariantMap{{QStringLiteral("type"), QStringLiteral("INTEGER")}});

    td->tableName = meta.firstKey();
    td->unstored = new UnstoredRows(td->tableName, lcTable(), td);
    td->unstored->setRowsInFlight(RowsInFlight::of(store));
    connect(td->unstored, &UnstoredRows::retryDue, td, [this] { sendWaitingRows(); });
    td->floorWait.setSingleShot(true);
    connect(&td->floorWait, &QTimer::timeout, td, [this] {
        // A coarse timer may end a little before the pause: it is waited out.
        if (!readFloor() && td->unflooredFrom > 0)
            awaitFloor();
    });
    connect(td->unstored, &UnstoredRows::lost, td, [this](qint64 newestKey) {
        if (newestKey >= td->valueKeysFrom)
            forgetValue();
    });
    // On every later start the table exists already; the store's error for
    // that is of no interest.
    store->write(QString(),
                 QVariantMap{{QStringLiteral("statement"), QStringLiteral("create")},
                             {QStringLiteral("table"), td->tableName},
                             {td->tableName, columns}},
                 td, {});
    // Reads go by change time ("changed since", "the newest"); without an
    // index each of them scans a table that grows for the device's life.
    // Created with the table, and added to tables of earlier versions.
    store->write(QString(),
                 QVariantMap{{QStringLiteral("statement"), QStringLiteral("index")},
                             {QStringLiteral("table"), td->tableName},
                             {QStringLiteral("columns"), QVariantList{modifierTimestampKey}}},
                 td, [name = td->tableName](const int &code) {
                     qCWarning(lcTable).noquote()
                         << QStringLiteral("Cannot index table %1 by change time (code %2)").arg(name).arg(code);
                 });

    readFloor();
    takeKeptRows(store);
}

void TableDeviceData::takeKeptRows(StorageProvider *store)
{
    KeptRows *kept = KeptRows::of(store);
    const KeptRows::Table table = kept ? kept->take(td->tableName) : KeptRows::Table();
    if (table.isEmpty())
        return;
    // Under their own keys, below every new one: the table takes them
    // first, in their order, and leaves those it holds already. Those that
    // waited for the table's newest keys follow, as rows keyed now: they
    // go above them once they are read.
    const bool unkeyed = table.unkeyed();
    for (const auto &[key, row] : table.rows) {
        if (unkeyed && key >= table.unkeyedFrom)
            td->unstored->add(key, row);
        else
            td->unstored->addKept(key, row);
    }
    for (const auto &[upTo, at] : table.clears)
        td->unstored->clear(upTo, at);
    td->keptUpTo = table.newestKey();
    if (unkeyed) {
        td->keptUnkeyed = true;
        td->unflooredFrom = table.unkeyedFrom;
        td->unstored->holdForKeys(true);
        if (td->floorKnown)
            keyWaitingRows(td->lastInsertTimestamp);
        else
            awaitFloor();
    }
    keepInsertKeysAbove(td->keptUpTo);
    connect(RowsInFlight::of(store), &RowsInFlight::progressed, td, [this] { settleKeptRows(); });
    // Sent once the node is whole (a message table sends its all-clears).
    QMetaObject::invokeMethod(td, [this] { sendWaitingRows(); }, Qt::QueuedConnection);
}

void TableDeviceData::settleKeptRows()
{
    if (td->keptUpTo <= 0 || td->unstored->holdsUpTo(td->keptUpTo))
        return;
    td->keptUpTo = 0;
    if (KeptRows *kept = KeptRows::of(tableStore()))
        kept->settled(td->tableName);
}

bool TableDeviceData::readFloor()
{
    StorageProvider *store = tableStore();
    if (!store || td->floorKnown)
        return true;
    if (!td->floorRetry.hasExpired())
        return false;
    int failure = 0;
    // The highest value of a column the table holds, or -1; 0 and failure
    // set when the read failed.
    const auto highest = [&](const QString &column) -> qint64 {
        const QVariant rows =
            store->readSync(QString(), [&failure](const int &code) { failure = code; },
                            QVariantMap{{QStringLiteral("statement"), QStringLiteral("select")},
                                        {QStringLiteral("table"), td->tableName},
                                        {td->tableName, QVariantList{column}},
                                        {QStringLiteral("order"), QVariantMap{{column, QStringLiteral("DESC")}}},
                                        {QStringLiteral("limit"), 1}});
        if (!rows.isValid() && failure == 0)
            failure = SqlStorage::Refused;
        const QVariantList list = rows.toList();
        return list.isEmpty() ? -1 : list.first().toMap().value(td->tableName).toMap().value(column).toLongLong();
    };
    // Rows of an earlier run may have changed after the node's stored value
    // (later rows of a list, confirmations, the all-clear): reads relative to
    // a time before the newest row must not be served from an unchanged view.
    const qint64 changed = highest(modifierTimestampKey);
    // New keys go above those of an earlier run, whatever the clock did
    // since: a key the table holds would refuse the row.
    const qint64 key = failure == 0 ? highest(insertTimestampKey) : -1;
    if (failure != 0) {
        // Not an empty table: what it holds is unknown. Rows keyed meanwhile
        // wait for it (their keys may be the table's), and it is asked again
        // after a pause that grows with each failure.
        td->floorRetry.setRemainingTime(UnstoredRows::pauseAfter(++td->floorFailures));
        if (td->unflooredFrom > 0)
            awaitFloor();
        static SharedLogBurst lines;
        if (lines.admit("table floor", lcTable()))
            qCWarning(lcTable).noquote()
                << QStringLiteral("Table %1: its newest rows cannot be read (code %2); new rows wait until they are, "
                                  "asked for again in %3 ms")
                       .arg(td->tableName)
                       .arg(failure)
                       .arg(UnstoredRows::pauseAfter(td->floorFailures));
        return false;
    }
    td->floorKnown = true;
    if (changed >= 0)
        rowsChanged(changed);
    keyWaitingRows(key);
    keepInsertKeysAbove(key);
    return true;
}

void TableDeviceData::keyWaitingRows(qint64 newest)
{
    if (td->unflooredFrom <= 0)
        return;
    // What was keyed meanwhile goes above the table's rows, in its order,
    // once the value being taken (if any) has keyed its rows too: a value
    // without rows sends nothing.
    if (newest >= td->unflooredFrom)
        shiftKeys(td->unflooredFrom, newest + 1 - td->unflooredFrom);
    td->unflooredFrom = 0;
    td->unstored->holdForKeys(false);
    td->floorWait.stop();
    if (td->keptUnkeyed) {
        // The file holds what a stop kept under the keys it had then: it
        // gets these first, so that a start killed once they are stored
        // leaves them, rather than keys them anew and stores them twice.
        td->keptUnkeyed = false;
        KeptRows::Table now;
        td->unstored->keptUpTo(td->keptUpTo, &now.rows, &now.clears);
        if (KeptRows *kept = KeptRows::of(tableStore()))
            kept->rekeyed(td->tableName, now);
    }
    QMetaObject::invokeMethod(td, [this] { sendWaitingRows(); }, Qt::QueuedConnection);
}

void TableDeviceData::awaitFloor()
{
    if (!td->floorWait.isActive())
        td->floorWait.start(int(qBound<qint64>(0, td->floorRetry.remainingTime(), qint64(24) * 3600 * 1000)));
}

void TableDeviceData::shiftKeys(qint64 from, qint64 delta)
{
    if (td->lastInsertTimestamp >= from)
        td->lastInsertTimestamp += delta;
    if (td->valueKeysFrom >= from)
        td->valueKeysFrom += delta;
    if (td->keptUpTo >= from)
        td->keptUpTo += delta;
    td->unstored->shiftKeys(from, delta);
}

qint64 TableDeviceData::newKey(qint64 atLeast)
{
    const qint64 key = qMax(atLeast, td->lastInsertTimestamp + 1);
    td->lastInsertTimestamp = key;
    if (!td->floorKnown && td->unflooredFrom == 0 && td->unstored) {
        td->unflooredFrom = key;
        td->unstored->holdForKeys(true);
        awaitFloor();
    }
    return key;
}

TableDeviceData::~TableDeviceData()
{
    // What waits has a last try, as a message table's (the store works off
    // every request before it closes), beside an insert on its way too.
    if (td->unstored) {
        td->sendsBeside = true;
        sendWaitingRows();
    }
}

QString TableDeviceData::tableName() const
{
    return td->tableName;
}

QString TableDeviceData::rowName() const
{
    return td->tableName;
}

StorageProvider *TableDeviceData::tableStore() const
{
    return td->tableName.isEmpty() ? nullptr : sqlStore(this);
}

void TableDeviceData::rowsChanged(qint64 modifierTimestamp)
{
    d->invalidateViews();
    d->raiseStamp(modifierTimestamp);
}

PendingConfirmation::PendingConfirmation(QObject *context, std::function<void(QVariant &)> callback,
                                         MessageDeviceDataPrivate *owner, const QString &id, const QString &confirmedAt)
    : QObject(owner)
    , id(id)
    , confirmedAt(confirmedAt)
    , context(context)
    , owner(owner)
    , callback(std::move(callback))
{
    if (owner)
        ++owner->confirmations;
}

PendingConfirmation::~PendingConfirmation()
{
    answer(false);
    // Null once the owner is being destroyed.
    if (owner)
        --owner->confirmations;
}

void PendingConfirmation::answer(bool confirmed)
{
    if (answered)
        return;
    answered = true;
    if (!context)
        return;
    // A context of this thread hears at once: it may be the device's own,
    // going away with the tree this confirmation belongs to.
    if (context->thread() == QThread::currentThread()) {
        QVariant result(confirmed);
        callback(result);
        return;
    }
    QMetaObject::invokeMethod(
        context.data(),
        [callback = callback, confirmed] {
            QVariant result(confirmed);
            callback(result);
        },
        Qt::QueuedConnection);
}

QVariant TableDeviceData::readValue(const QDateTime &at) const
{
    StorageProvider *store = tableStore();
    if (!store)
        return {};
    // Rows and all-clears that wait beside an insert on its way go first,
    // under the time they came: the read sees what was written before it,
    // a read up to its own time too. What a wait for room or for the
    // table's keys holds back it goes without: that goes under the time
    // it is sent, for the reads after.
    if (td->unstored && (td->unstored->waiting() > 0 || !td->unstored->clears().empty())) {
        if (td->unstored->waitsForRoom() || td->unstored->heldForKeys()) {
            td->unstored->missedByRead();
        } else {
            td->sendsBeside = true;
            const_cast<TableDeviceData *>(this)->sendWaitingRows();
            td->sendsBeside = false;
        }
    }
    const QVariantMap request{
        {QStringLiteral("statement"), QStringLiteral("select")},
        {QStringLiteral("table"), td->tableName},
        {QStringLiteral("object"), rowName()},
        {td->tableName, QVariantList{QStringLiteral("*")}},
        {QStringLiteral("where"),
         QVariantMap{{modifierTimestampKey, condition(QStringLiteral(">="), at.toMSecsSinceEpoch())}}}};
    // Each read after one that failed for a cause that goes away would only
    // wait for the same (the tables share one file): the view is not
    // answered anyway.
    if (currentReads && currentReads->m_failure != 0 && StorageProvider::mayHeal(currentReads->m_failure)) {
        ++DeviceDataPrivate::failedStoredReads; // the view is no one's but this read's
        return QVariant(QVariantList());
    }
    int failure = 0;
    const auto failed = [&failure](const int &code) { failure = code; };
    const auto *sql = qobject_cast<const SqlStorage *>(store);
    const QVariant rows = sql && currentReads && currentReads->m_lockWaitMs >= 0
        ? sql->readWithin(request, currentReads->m_deadline, currentReads->m_lockWaitMs, failed)
        : store->readSync(QString(), failed, request);
    // In a scope that notes the failure, the view made meanwhile holds none
    // of the node's rows: never the list last written to it, whose entries
    // are no rows of the table (a message without id or text).
    if (!rows.isValid()) {
        ++DeviceDataPrivate::failedStoredReads;
        if (currentReads && currentReads->m_failure == 0)
            currentReads->m_failure = failure != 0 ? failure : int(SqlStorage::Refused);
        return currentReads ? QVariant(QVariantList()) : rows;
    }
    const qint64 before = currentReads ? currentReads->m_changedBefore : 0;
    if (before <= 0)
        return rows;
    // Few rows change within the snapshot's last millisecond: left out here
    // rather than in the statement, which takes one condition a column.
    QVariantList kept;
    for (const QVariant &row : rows.toList()) {
        const QVariantMap fields = row.toMap().value(rowName()).toMap();
        if (fields.value(modifierTimestampKey).toLongLong() < before)
            kept << row;
    }
    return kept;
}

TableDeviceData::ReadScope::ReadScope(qint64 changedBefore)
    : m_outer(currentReads)
    , m_changedBefore(changedBefore > 0 ? changedBefore : (currentReads ? currentReads->m_changedBefore : 0))
{
    if (m_outer) {
        m_deadline = m_outer->m_deadline;
        m_lockWaitMs = m_outer->m_lockWaitMs;
    }
    currentReads = this;
}

void TableDeviceData::ReadScope::bound(QDeadlineTimer deadline, int lockWaitMs)
{
    m_deadline = deadline;
    m_lockWaitMs = qMax(0, lockWaitMs);
}

TableDeviceData::ReadScope::~ReadScope()
{
    currentReads = m_outer;
    if (m_outer && m_outer->m_failure == 0)
        m_outer->m_failure = m_failure;
}

void TableDeviceData::writeValue(const QVariant &value)
{
    beginValue();
    if (DeviceDataHelper::isMap(value))
        insertRow(value.toMap());
}

void TableDeviceData::beginValue()
{
    readFloor();
    td->valueKeysFrom = td->lastInsertTimestamp + 1;
}

void TableDeviceData::stopping(KeptRows *kept)
{
    if (!td->unstored || !tableStore() || td->unstored->newestUnstoredKey() < 0)
        return;
    // The last chance to key what waits for the table's newest keys.
    if (td->unstored->heldForKeys()) {
        td->floorRetry = QDeadlineTimer();
        readFloor();
    }
    td->unstored->lastTry();
    td->lastTry = true;
    sendWaitingRows();
    td->lastTry = false;
    KeptRows::Table rest;
    td->unstored->handOver(&rest.rows, &rest.clears);
    if (rest.isEmpty())
        return;
    // Keys that still wait for the table's are kept as such.
    rest.unkeyedFrom = td->unflooredFrom;
    td->handedUpTo = rest.newestKey();
    if (!kept || !kept->keep(td->tableName, rest))
        notKept();
}

void TableDeviceData::notKept()
{
    if (td->handedUpTo >= td->valueKeysFrom)
        forgetValue();
}

void TableDeviceData::forgetValue()
{
    const auto value = d->content.find(DeviceDataKeys::Value);
    if (value == d->content.end() || value->isNull())
        return;
    // As though the value never came (null, as a new node has it): the next
    // one, the same too, adds its rows, and the tree written from now on
    // does not hold it.
    *value = QVariant::fromValue(nullptr);
    rowsChanged(nowMs());
    d->announceBranch(DeviceData::BranchValue);
    Q_EMIT branchChangeCompleted(DeviceData::BranchValue);
}

qint64 TableDeviceData::insertRow(QVariantMap row)
{
    if (!tableStore())
        return -1;
    const qint64 stamp = keyRow(&row);
    td->unstored->add(stamp, row, RowCommits::expect());
    // While the store has no room the row joins what waits.
    if (!td->unstored->waitsForRoom())
        sendWaitingRows();
    return stamp;
}

UnstoredRows *TableDeviceData::unstoredRows() const
{
    return td->unstored;
}

void TableDeviceData::sendWaitingRows()
{
    if (!tableStore() || td->unstored->heldForKeys() || holdsRows())
        return;
    QList<qint64> keys;
    bool again = false;
    const qint64 now = nowMs();
    const QVariantList rows = td->unstored->take(now, &keys, &again, td->sendsBeside);
    if (rows.isEmpty())
        return;
    rowsChanged(now);
    storeRows(
        rows, {},
        [this, keys](const SqlStorage::RowsAnswer &answer) {
            td->unstored->answered(keys, answer, 0);
            if (sendsAfterAnswer())
                sendWaitingRows();
        },
        again);
}

bool TableDeviceData::sendsAfterAnswer() const
{
    return !td->lastTry && !td->unstored->waitsForRoom();
}

bool TableDeviceData::sendsBeside() const
{
    return td->sendsBeside;
}

bool TableDeviceData::holdsRows() const
{
    return td->unstored->onItsWay() && !td->sendsBeside;
}

qint64 TableDeviceData::keyRow(QVariantMap *row)
{
    if (!tableStore())
        return -1;
    // The key is unique per table, also for the rows of one list written
    // within one millisecond, so it may run ahead of the clock. The change
    // time never does: readers ask for rows changed since a time of the
    // clock, and a row stamped later would be handed to them again.
    const qint64 now = nowMs();
    const qint64 stamp = newKey(now);
    row->insert(insertTimestampKey, stamp);
    row->insert(modifierTimestampKey, now);
    rowsChanged(now);
    return stamp;
}

void TableDeviceData::storeRows(const QVariantList &rows, const QVariantList &then,
                                SqlStorage::RowsCallback answered, bool again)
{
    StorageProvider *store = tableStore();
    if (!store || (rows.isEmpty() && then.isEmpty()))
        return;
    QVariantMap request{{QStringLiteral("statement"), QStringLiteral("insert")},
                        {QStringLiteral("table"), td->tableName},
                        {td->tableName, rows}};
    if (!then.isEmpty())
        request.insert(QStringLiteral("then"), then);
    if (again)
        request.insert(QStringLiteral("existing"), QStringLiteral("skip"));
    auto *sql = qobject_cast<SqlStorage *>(store);
    if (answered && sql && td->lastTry) {
        answered(sql->insertRowsNow(request));
        return;
    }
    if (!answered || !sql) {
        store->write(QString(), request, this, {});
        return;
    }
    sql->insertRows(request, this, std::move(answered));
}

qint64 TableDeviceData::clockMs()
{
    return nowMs();
}

void TableDeviceData::setClock(Clock clock)
{
    tableClock() = std::move(clock);
}

void TableDeviceData::keepInsertKeysAbove(qint64 key)
{
    td->lastInsertTimestamp = qMax(td->lastInsertTimestamp, key);
}

MessageDeviceData::MessageDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : TableDeviceData(meta, parent, storages, QStringLiteral("MessageDeviceData"))
    , md(new MessageDeviceDataPrivate(this))
{
}

void MessageDeviceData::sendWaitingRows()
{
    sendRows({});
}

void MessageDeviceData::shiftKeys(qint64 from, qint64 delta)
{
    TableDeviceData::shiftKeys(from, delta);
    if (md->rows)
        md->rows->shiftKeys(from, delta);
}

MessageDeviceData::~MessageDeviceData()
{
    // What waits for the store has a last try: the store works off every
    // request before it closes. On a disk still full it is lost. No answer
    // is asked for: this node is gone by then, and the store's thread must
    // not be left to find that out.
    sendRows({}, false);
}

QString MessageDeviceData::rowName() const
{
    return QStringLiteral("message");
}

void MessageDeviceData::capRows(int maxRows)
{
    if (md->rows) {
        md->rows->setMaxRows(maxRows);
    } else {
        md->rows = std::make_unique<TableRowCap>(maxRows, lcTable());
        // The rows on their way to the table count as new ones: those a stop
        // kept, and those written before a frame capped it. The keys read
        // miss them where they are not stored yet (a full disk, a lock).
        for (const qint64 key : unstoredRows()->keys())
            md->rows->added(key);
    }
    unstoredRows()->setMaxRows(maxRows);
    // New rows go after the kept ones, whatever the clock did since. Keys
    // that wait for the table's newest are not mixed with those read.
    if (!md->rows->isLoaded() && !unstoredRows()->heldForKeys())
        keepInsertKeysAbove(md->rows->load(tableStore(), tableName(), insertTimestampKey, md));
}

void MessageDeviceData::writeValue(const QVariant &value)
{
    beginValue();
    // The cap and the keys it needs come with the first frame that writes
    // the table, not at the device's start: only frames' tables are capped.
    if (const int maxRows = TableRowCap::scoped(); maxRows > 0 && tableStore())
        capRows(maxRows);
    // The rows of one list go to the store in one request: a frame may
    // carry hundreds of messages. Of a capped table's list only the entries
    // the cap keeps are looked at: the rest would be removed at once.
    QList<std::pair<qint64, QVariantMap>> listRows;
    const qsizetype leftOut = forEachRow(value, [this, &listRows](QVariantMap message) {
        if (!message.contains(QStringLiteral("code")))
            return;
        if (message.value(QStringLiteral("code")).toString() == QLatin1String("0x0")) {
            clearAll(&listRows);
            return;
        }
        stampAdded(message);
        message.insert(QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        const qint64 key = keyRow(&message);
        if (key < 0)
            return;
        listRows.append({key, message});
        if (md->rows)
            md->rows->added(key);
    }, md->rows ? md->rows->maxRows() : -1);
    if (md->rows)
        md->rows->leftOut(leftOut);
    sendRows(listRows);
}

void MessageDeviceData::clearAll(QList<std::pair<qint64, QVariantMap>> *listRows)
{
    if (!tableStore())
        return;
    const qint64 now = nowMs();
    rowsChanged(now);
    // The list's rows before it are stored cleared, as are those that wait
    // for the store. The stored ones are cleared by an update bounded by the
    // keys so far, in the transaction of the next insert: it leaves the rows
    // after it alone however late it commits (a full disk).
    for (auto &entry : *listRows) {
        // As the update: rows removed before (an earlier all-clear of the
        // list) keep their time.
        const QVariant removed = entry.second.value(QStringLiteral("tRem"));
        if (removed.isValid() && !removed.isNull())
            continue;
        entry.second.insert(QStringLiteral("tRem"), now);
        entry.second.insert(modifierTimestampKey, now);
    }
    // Every row keyed so far lies at or below the bound, every later one
    // above it.
    const qint64 upTo = newKey(now);
    unstoredRows()->clear(upTo, now);
}

void MessageDeviceData::sendRows(const QList<std::pair<qint64, QVariantMap>> &listRows, bool withAnswer)
{
    if (!tableStore())
        return;
    TableRowCap *cap = md->rows.get();
    if (cap) {
        qint64 over = 0;
        const qint64 below = cap->prune(&over);
        if (below > 0) {
            // Rows over the cap that still waited for the store are never
            // written; the table's go with the next insert that commits.
            const qint64 waited = unstoredRows()->dropBelow(below);
            cap->leftOut(waited);
            cap->toRemove(below, over - waited);
        }
        // What was removed is told once it is.
        cap->tell(tableName(), true);
    }
    for (const auto &[key, row] : listRows)
        unstoredRows()->add(key, row);
    // While the store has no room, new rows and all-clears join what waits;
    // but for the last try. Keys that may be the table's never go.
    if (unstoredRows()->heldForKeys()
        || (withAnswer && (unstoredRows()->waitsForRoom() || holdsRows())))
        return;
    // Those that wait go first, so the table takes rows in their order.
    QList<qint64> keys;
    bool again = false;
    const qint64 now = nowMs();
    // Ahead of a read, what no read went without keeps the time it came
    // with (see TableDeviceData::readValue()).
    const bool asCame = sendsBeside() && unstoredRows()->seenByEveryRead();
    const QVariantList rows = unstoredRows()->take(now, &keys, &again, asCame);
    // After the rows, in their transaction: the all-clears, then the
    // removal of the oldest rows, once these have committed. A failed
    // insert (a full disk) clears and removes nothing; the next one carries
    // them again.
    QVariantList then;
    qint64 clearedUpTo = 0;
    for (const UnstoredRows::Clear &clear : unstoredRows()->clears()) {
        then << updateRequest(tableName(),
                              {{QStringLiteral("tRem"), clear.at}, {modifierTimestampKey, asCame ? clear.at : now}},
                              {{insertTimestampKey, QVariantMap{{QStringLiteral("operator"), QStringLiteral("<=")},
                                                                {QStringLiteral("value"), clear.upTo},
                                                                {QStringLiteral("connect"), QStringLiteral("AND")}}},
                               {QStringLiteral("tRem"), condition(QStringLiteral("IS"), QStringLiteral("NULL"))}});
        clearedUpTo = clear.upTo;
    }
    const qint64 below = cap ? cap->removal() : 0;
    if (below > 0)
        then << TableRowCap::removeRequest(tableName(), insertTimestampKey, below);
    if (rows.isEmpty() && clearedUpTo == 0)
        return;
    rowsChanged(now);
    if (!withAnswer) {
        storeRows(rows, then, {}, again);
        return;
    }
    storeRows(rows, then,
              [this, keys, below, clearedUpTo](const SqlStorage::RowsAnswer &answer) {
                  const qint64 givenUp = unstoredRows()->answered(keys, answer, clearedUpTo);
                  if (md->rows && givenUp > 0)
                      md->rows->notRemoved(givenUp);
                  // The removal ran only with every row in.
                  if (answer.whole() && md->rows && below > 0) {
                      md->rows->removed(below);
                      md->rows->tell(tableName());
                  }
                  if (sendsAfterAnswer())
                      sendRows({});
              },
              again);
}

void MessageDeviceData::confirm(QObject *context, std::function<void(QVariant &)> callback,
                                const QVariantMap &message)
{
    if (!context || !callback)
        return;
    // Confirmations come from outside: while the disk is full at most as
    // many wait as the table keeps rows.
    static SharedLogBurst lines;
    if (md->confirmations >= UnstoredRows::DefaultMaxRows) {
        if (lines.admit("confirmations refused", lcTable()))
            qCWarning(lcTable).noquote() << QStringLiteral("Table %1: a confirmation is refused: %2 wait for the store already.")
                                                .arg(tableName())
                                                .arg(UnstoredRows::DefaultMaxRows);
        PendingConfirmation(context, std::move(callback), nullptr).answer(false);
        return;
    }
    const QVariant id = message.value(QStringLiteral("id"));
    const QVariant confirmedAt = message.value(QStringLiteral("tConf"));
    if (message.isEmpty() || !id.canConvert<QString>() || !confirmedAt.canConvert<QString>() || !tableStore()) {
        PendingConfirmation(context, std::move(callback), nullptr).answer(false);
        return;
    }
    auto *pending = new PendingConfirmation(context, std::move(callback), md, id.toString(), confirmedAt.toString());
    // A row not known to be stored yet takes it along, and the update
    // follows once its insert is answered for good: sent again after a full
    // disk, a row the table holds already is left as it is, and a row given
    // up is not there to update.
    const QPointer<PendingConfirmation> guard(pending);
    if (unstoredRows()->setWhereId(pending->id, QStringLiteral("tConf"), pending->confirmedAt, [this, guard] {
            if (guard)
                storeConfirmation(guard);
        }))
        return;
    storeConfirmation(pending);
}

void MessageDeviceData::storeConfirmation(PendingConfirmation *pending)
{
    if (!tableStore()) {
        delete pending; // answers false
        return;
    }
    // While confirmations wait for room, this one joins them.
    if ((md->room && md->room->isActive()) || md->probing) {
        md->waitingConfirmations.push_back(pending);
        return;
    }
    sendConfirmation(pending, false);
}

void MessageDeviceData::confirmationsDue()
{
    while (!md->waitingConfirmations.empty() && !md->waitingConfirmations.front())
        md->waitingConfirmations.pop_front();
    if (md->waitingConfirmations.empty())
        return;
    PendingConfirmation *first = md->waitingConfirmations.front();
    md->waitingConfirmations.pop_front();
    md->probing = true;
    sendConfirmation(first, true);
}

void MessageDeviceData::sendConfirmation(PendingConfirmation *pending, bool probe)
{
    // Every value is bound by the store: an id that happens to name a column
    // matches only a message with that id. The change time is that of the
    // try that stores it, for readers of what changed since.
    const qint64 now = nowMs();
    tableStore()->write(
        QString(),
        updateRequest(tableName(), {{QStringLiteral("tConf"), pending->confirmedAt}, {modifierTimestampKey, now}},
                      {{QStringLiteral("id"), condition(QStringLiteral("="), pending->id)}}),
        pending, [this, pending, probe, now](const int &code) {
            if (probe)
                md->probing = false;
            if (StorageProvider::mayHeal(code)) {
                // It waits with the others, the oldest first.
                if (probe)
                    md->waitingConfirmations.push_front(pending);
                else
                    md->waitingConfirmations.push_back(pending);
                if (!md->room) {
                    md->room = new RoomWait(md);
                    connect(md->room, &RoomWait::due, md, [this] { confirmationsDue(); });
                }
                if (md->room->isActive())
                    return;
                ++md->confirmationFailures;
                md->room->start(UnstoredRows::pauseAfter(md->confirmationFailures));
                static SharedLogBurst lines;
                if (lines.admit("confirmation waits", lcTable()))
                    qCWarning(lcTable).noquote()
                        << QStringLiteral("Table %1: a confirmation waits for the store: %2 (%3 tries); it is "
                                          "written once the store takes it, with the %4 others that wait.")
                               .arg(tableName(), StorageProvider::healingCause(code))
                               .arg(md->confirmationFailures)
                               .arg(md->waitingConfirmations.size() - 1);
                return;
            }
            // Updated: at least one row changed; else none matched or the
            // update failed.
            const bool confirmed = code == SqlStorage::Updated;
            if (confirmed)
                rowsChanged(now);
            pending->answer(confirmed);
            pending->deleteLater();
            // The store takes writes again: those that waited follow.
            md->confirmationFailures = 0;
            if (md->probing)
                return;
            if (md->room)
                md->room->stop();
            std::deque<QPointer<PendingConfirmation>> waiting;
            waiting.swap(md->waitingConfirmations);
            for (const QPointer<PendingConfirmation> &next : waiting) {
                if (next)
                    sendConfirmation(next, false);
            }
        });
}

ReportDeviceData::ReportDeviceData(const QVariantMap &meta, DeviceData *parent, StoragesList storages)
    : TableDeviceData(meta, parent, storages, QStringLiteral("ReportDeviceData"))
{
}

QString ReportDeviceData::rowName() const
{
    return QStringLiteral("report");
}

void ReportDeviceData::writeValue(const QVariant &value)
{
    beginValue();
    forEachRow(value, [this](QVariantMap report) {
        stampAdded(report);
        insertRow(report);
    });
}
