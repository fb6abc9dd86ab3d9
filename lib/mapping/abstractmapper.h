#pragma once

#include <QObject>
#include <QVariantMap>

// One step of turning a device's raw properties into its device data tree and
// back. Every operation takes and returns a map whose only top-level key is
// "deviceData"; a mapper with nothing to do returns its input.
class AbstractMapper : public QObject
{
    Q_OBJECT

public:
    explicit AbstractMapper(QObject *parent = nullptr);

public slots:
    // Property descriptions in, item meta added.
    virtual QVariantMap mapMeta(QVariantMap data) = 0;
    // Property values in, item values added.
    virtual QVariantMap mapValue(QVariantMap data) = 0;
    // Item transactions from the cloud in, property transactions added.
    virtual QVariantMap mapTransaction(QVariantMap data) = 0;
    // Property transactions after a write in, their states on the items.
    virtual QVariantMap mapTransactionState(QVariantMap data) = 0;
    // Items with their transaction outcome in, properties to read back added.
    virtual QVariantMap mapTransactionRead(QVariantMap data);
};
