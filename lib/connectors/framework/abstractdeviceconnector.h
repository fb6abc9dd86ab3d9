#pragma once

#include "abstractdevice.h"
#include "devicetypes.h"

#include <QList>
#include <QObject>
#include <QPointer>

class AbstractDeviceConnectorPrivate;

// Base of every device connector: one protocol talking to one device.
//
// The connection manager connects initialized() to connect() and
// connectionStateChanged() to the device's state record, then calls init().
// Connector classes enter themselves into the type registry before main()
// through a namespace-scope object in their source file:
//
//   namespace {
//   int typeOfFoo() { return Types::Modbus; }
//   const ConnectorRegistration<DeviceConnectorFoo> registration(typeOfFoo);
//   }
//
// and provide a Q_INVOKABLE constructor taking exactly one QObject* parent.
class AbstractDeviceConnector : public QObject
{
    Q_OBJECT

public:
    using TypeFunction = int (*)();

    ~AbstractDeviceConnector() override;

    // Null before the device is set and once the device is destroyed.
    QPointer<AbstractDevice> device() const;
    void setDevice(AbstractDevice *device);

    Types::DeviceConnectionState connectionState() const;

    // Enters or replaces the type function of a connector class.
    static void registerConnector(const QMetaObject *metaObject, TypeFunction typeFunction);
    // The registered type of the connector's class; -1 (with a warning) for a
    // class that was never registered.
    static int connectorType(const QObject *connector);
    // One connector per registered class whose type is in types, in registry
    // order; each a child of parent and linked to device.
    static QList<AbstractDeviceConnector *> createConnectors(QList<Types::DeviceConnectorType> types,
                                                             AbstractDevice *device, QObject *parent);

public slots:
    virtual void connect() = 0;
    // Every implementation ends by setting the state Disconnected.
    virtual void disconnect() = 0;
    // Emits initialized() at once; connectors that prepare first override it.
    virtual void init();

signals:
    void connectionStateChanged(Types::DeviceConnectionState state);
    void initialized();

protected:
    AbstractDeviceConnector(AbstractDeviceConnectorPrivate &dd, QObject *parent);

    // Emits connectionStateChanged() only on a real change.
    void updateConnectionState(const Types::DeviceConnectionState &state);

    AbstractDeviceConnectorPrivate *const d_ptr;

private:
    Q_DECLARE_PRIVATE(AbstractDeviceConnector)
    Q_DISABLE_COPY(AbstractDeviceConnector)
};

// Registers a connector class during static initialisation.
template<typename Connector>
struct ConnectorRegistration
{
    explicit ConnectorRegistration(AbstractDeviceConnector::TypeFunction typeFunction)
    {
        AbstractDeviceConnector::registerConnector(&Connector::staticMetaObject, typeFunction);
    }
};
