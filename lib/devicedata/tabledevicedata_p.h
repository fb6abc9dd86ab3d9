#pragma once

#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "unstoredrows.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <memory>

class TableDeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    explicit TableDeviceDataPrivate(TableDeviceData *q) : QObject(q), q(q) {}

    // Empty until the create request has been sent.
    QString tableName;
    // The last insert key handed out: rows stored within one millisecond
    // must not collide on the primary key.
    qint64 lastInsertTimestamp = 0;
    // Whether the newest key the table held at the start was read (see
    // TableDeviceData::readFloor()).
    bool floorKnown = false;
    // While it is not: when it is asked again at the earliest, and how many
    // reads of it failed in a row (a lock another process holds makes each
    // wait SQLite's busy time: not one for every value).
    QDeadlineTimer floorRetry;
    int floorFailures = 0;
    // The first key handed out while it is not (rows, all-clear bounds), or
    // 0: those from it on may be keys the table holds, so they are not sent
    // and move above the table's once it is read (see
    // UnstoredRows::holdForKeys()). Meanwhile it is read again at the end
    // of each pause (floorWait), not only with the next value.
    qint64 unflooredFrom = 0;
    QTimer floorWait;
    // The rows of the node's value take keys from this one on.
    qint64 valueKeysFrom = 0;
    // Rows not known to be stored yet.
    UnstoredRows *unstored = nullptr;
    // The stop's last try: inserts are answered before storeRows() returns.
    bool lastTry = false;
    // What waits goes now, beside an insert on its way: a read is about to
    // go (it sees every row written before it), or the table goes.
    bool sendsBeside = false;
    // The newest key of the rows a stop kept that are not known to be
    // stored yet, or 0.
    qint64 keptUpTo = 0;
    // Whether some of them wait for the table's newest keys (a stop kept
    // them before those were known): the file gets their new keys first.
    bool keptUnkeyed = false;
    // The newest key of the rows handed over at the stop, or -1.
    qint64 handedUpTo = -1;
    TableDeviceData *q;
};

class MessageDeviceDataPrivate;

// One confirmation on its way through the SQL store. Answers its caller
// exactly once: with the store's outcome, or false when the node goes away
// first. A child of the node's MessageDeviceDataPrivate, which counts it.
class PendingConfirmation : public QObject
{
    Q_OBJECT
public:
    PendingConfirmation(QObject *context, std::function<void(QVariant &)> callback, MessageDeviceDataPrivate *owner,
                        const QString &id = {}, const QString &confirmedAt = {});
    ~PendingConfirmation() override;

    void answer(bool confirmed);

    const QString id;
    const QString confirmedAt;

private:
    QPointer<QObject> context;
    QPointer<MessageDeviceDataPrivate> owner;
    std::function<void(QVariant &)> callback;
    bool answered = false;
};

class MessageDeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    explicit MessageDeviceDataPrivate(MessageDeviceData *q) : QObject(q), q(q) {}
    MessageDeviceData *q;
    // Null until a frame writes the table.
    std::unique_ptr<TableRowCap> rows;
    // Confirmations not answered yet.
    int confirmations = 0;
    // Confirmations the store had no room for, oldest first: they wait
    // together (room), and once it ends the oldest goes alone (probing);
    // the others follow once the store has taken it.
    std::deque<QPointer<PendingConfirmation>> waitingConfirmations;
    RoomWait *room = nullptr;
    bool probing = false;
    int confirmationFailures = 0;
};
