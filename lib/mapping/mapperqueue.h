#pragma once

#include "abstractmapper.h"

class MapperQueuePrivate;

// Chains mappers into one. Data from the device passes them in append order;
// transactions toward the device pass them in reverse order. The queue owns a
// mapper only when it is the mapper's QObject parent.
class MapperQueue : public AbstractMapper
{
    Q_OBJECT

public:
    explicit MapperQueue(QObject *parent = nullptr);
    ~MapperQueue() override;

public slots:
    QVariantMap mapMeta(QVariantMap data) override;
    QVariantMap mapValue(QVariantMap data) override;
    QVariantMap mapTransaction(QVariantMap data) override;
    QVariantMap mapTransactionState(QVariantMap data) override;
    QVariantMap mapTransactionRead(QVariantMap data) override;

    // Null is ignored; a mapper appended twice runs twice.
    void append(AbstractMapper *mapper);

private:
    MapperQueuePrivate *d;
};
