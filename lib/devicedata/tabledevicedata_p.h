#pragma once

#include "tabledevicedata.h"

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
    TableDeviceData *q;
};

class MessageDeviceDataPrivate : public QObject
{
    Q_OBJECT
public:
    explicit MessageDeviceDataPrivate(MessageDeviceData *q) : QObject(q), q(q) {}
    MessageDeviceData *q;
};
