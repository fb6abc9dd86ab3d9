/*
 * Holds what connectors share: the link to a device, a connection state that signals only changes,
 * and a registry from a connector class's meta object to the function giving its type.
 * Registrations fill the registry; createConnectors() walks it, instantiates the classes whose
 * type is wanted through their meta objects and links each to the device. The per-connector state
 * sits in a private object that the derived class passes to the base constructor.
 */
#include "abstractdeviceconnector.h"
#include "abstractdeviceconnector_p.h"

#include <QLoggingCategory>
#include <QMap>

Q_LOGGING_CATEGORY(lcAbstractDeviceConnector, "zvxcon.connector")

namespace {

using Registry = QMap<const QMetaObject *, AbstractDeviceConnector::TypeFunction>;

// Filled by registrations that run during static initialisation, in any order
// of translation units, hence created on first use and never destroyed.
Registry &registry()
{
    static Registry *const instance = new Registry;
    return *instance;
}

// Registration by name lets queued connections carry the state as a signal argument.
const int connectionStateMetaType =
    qRegisterMetaType<Types::DeviceConnectionState>("Types::DeviceConnectionState");

} // namespace

// Starts without a parent because a connector creates this object in its initialiser list, before
// its own QObject base is constructed; q may only be stored here, not used.
AbstractDeviceConnectorPrivate::AbstractDeviceConnectorPrivate(AbstractDeviceConnector *q)
    : QObject(nullptr)
    , q_ptr(q)
{
}

AbstractDeviceConnectorPrivate::~AbstractDeviceConnectorPrivate() = default;

// Takes ownership of dd through the QObject parent link, which is why the destructor has nothing
// to delete.
AbstractDeviceConnector::AbstractDeviceConnector(AbstractDeviceConnectorPrivate &dd, QObject *parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    dd.setParent(this);
}

AbstractDeviceConnector::~AbstractDeviceConnector() = default;

QPointer<AbstractDevice> AbstractDeviceConnector::device() const
{
    Q_D(const AbstractDeviceConnector);
    return d->device;
}

void AbstractDeviceConnector::setDevice(AbstractDevice *device)
{
    Q_D(AbstractDeviceConnector);
    d->device = device;
    // The call below is qualified because this class's own connect() hides QObject::connect().
    if (device) {
        // Only the device that goes clears the link; a later setDevice() may
        // have replaced it meanwhile.
        QObject::connect(device, &QObject::destroyed, this, [d, device] {
            if (d->device.isNull() || d->device.data() == device)
                d->device.clear();
        });
    }
}

Types::DeviceConnectionState AbstractDeviceConnector::connectionState() const
{
    Q_D(const AbstractDeviceConnector);
    return d->connectionState;
}

void AbstractDeviceConnector::updateConnectionState(const Types::DeviceConnectionState &state)
{
    Q_D(AbstractDeviceConnector);
    if (d->connectionState == state)
        return;
    // Stored before the signal, so a slot that asks connectionState() already gets the new state.
    d->connectionState = state;
    emit connectionStateChanged(state);
}

void AbstractDeviceConnector::init()
{
    emit initialized();
}

void AbstractDeviceConnector::registerConnector(const QMetaObject *metaObject, TypeFunction typeFunction)
{
    Q_UNUSED(connectionStateMetaType);
    if (!metaObject || !typeFunction)
        return;
    registry().insert(metaObject, typeFunction);
}

// Looks up the exact class: a subclass without a registration of its own yields -1 even if its
// base class is registered.
int AbstractDeviceConnector::connectorType(const QObject *connector)
{
    if (!connector)
        return -1;
    const Registry &reg = registry();
    const auto it = reg.constFind(connector->metaObject());
    if (it == reg.cend()) {
        qCWarning(lcAbstractDeviceConnector).noquote()
            << QStringLiteral("No connector type registered for %1").arg(connector->metaObject()->className());
        return -1;
    }
    return it.value()();
}

// The registry is sorted by meta object address, not by time of registration, so callers can't
// count on which connector comes first. A type listed twice in types still gives one connector per
// class. A class without a matching invokable constructor gives no instance and is skipped.
QList<AbstractDeviceConnector *> AbstractDeviceConnector::createConnectors(QList<Types::DeviceConnectorType> types,
                                                                           AbstractDevice *device, QObject *parent)
{
    QList<AbstractDeviceConnector *> result;
    const Registry &reg = registry();
    for (auto it = reg.cbegin(); it != reg.cend(); ++it) {
        const auto type = static_cast<Types::DeviceConnectorType>(it.value()());
        if (!types.contains(type))
            continue;
        QObject *instance = it.key()->newInstance(Q_ARG(QObject *, parent));
        if (!instance)
            continue;
        auto *connector = qobject_cast<AbstractDeviceConnector *>(instance);
        if (!connector)
            continue;
        connector->setDevice(device);
        result.append(connector);
    }
    return result;
}
