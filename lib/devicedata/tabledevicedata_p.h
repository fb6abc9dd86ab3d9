#pragma once

#include "tabledevicedata.h"
#include "tablerowcap.h"
#include "unstoredrows.h"

#include <QPointer>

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
    // Rows not known to be stored yet.
    UnstoredRows *unstored = nullptr;
    TableDeviceData *q;
};

// One confirmation on its way through the SQL store. Answers its caller
// exactly once: with the store's outcome, or false when the node goes away
// first.
class PendingConfirmation : public QObject
{
    Q_OBJECT
public:
    PendingConfirmation(QObject *context, std::function<void(QVariant &)> callback, QObject *parent);
    ~PendingConfirmation() override;

    void answer(bool confirmed);
    // The store had no room for it: again runs once there is room, or
    // after a pause that grows with each failure.
    void waitForRoom(std::function<void()> again);
    int failures() const { return tries; }

private:
    QPointer<QObject> context;
    RoomWait *retry = nullptr;
    std::function<void()> retryAgain;
    int tries = 0;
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
};
