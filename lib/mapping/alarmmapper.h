#pragma once

#include "abstractmapper.h"

class AlarmMapperPrivate;

// Turns the five raw alarm properties of a device into its "messages" item
// and the acknowledgement of that message into a write of 0 to
// "Alarm_Action". An alarm reaches the message item only once two reads in a
// row show the same alarm, so that a read taken while the device is still
// updating its alarm registers never shows a torn message.
class AlarmMapper : public AbstractMapper
{
    Q_OBJECT

public:
    explicit AlarmMapper(QObject *parent = nullptr);
    ~AlarmMapper() override;

public slots:
    QVariantMap mapMeta(QVariantMap data) override;
    QVariantMap mapValue(QVariantMap data) override;
    QVariantMap mapTransaction(QVariantMap data) override;
    QVariantMap mapTransactionState(QVariantMap data) override;

private:
    AlarmMapperPrivate *d;
};
