#pragma once

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class AbstractDevice;

// Builds a Modbus device's property list from its stored meta and value
// trees, in the connector's worker thread, for the device's reader.
class DeviceConnectorModbusWorker : public QObject
{
    Q_OBJECT
public:
    using ListCallback = std::function<void(const QVariantList &)>;

    explicit DeviceConnectorModbusWorker(QObject *parent = nullptr);

    // Returns at once; callback runs exactly once, later, in context's thread
    // (not at all when context is gone by then).
    void loadPropertyList(AbstractDevice *device, QObject *context, ListCallback callback);

    // One entry per property of the meta tree's "properties"."children" that
    // has a "properties" map and a value node with "value": its description
    // plus "name" and "value", in name order. Pure.
    static QVariantList buildPropertyList(const QVariantMap &metaTree, const QVariantMap &valueTree);

public Q_SLOTS:
    void start();
};
