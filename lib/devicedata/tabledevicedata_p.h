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

private:
    QPointer<QObject> context;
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
