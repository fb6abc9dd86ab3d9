/*
 * Turns a device's reference number into running protocol connectors. connect() asks the device
 * for the number; when it arrives, createConnectors() picks the types, makes the connectors, hooks
 * their signals and calls init(). A connector that reports initialized() is connected and entered
 * in d->connections. disconnect() works from that table alone, while remove() also searches the
 * children of d, because a connector still initialising is not in the table yet. The callbacks
 * hold the device in a QPointer, since an answer or signal can come after the device is gone.
 */
#include "deviceconnectionmanager.h"
#include "deviceconnectionmanager_p.h"

#include "abstractdevice.h"
#include "abstractdeviceconnector.h"

#include <QLoggingCategory>
#include <QSet>
#include <QStringList>

#include <algorithm>

Q_LOGGING_CATEGORY(lcConnectionManager, "zvxcon.cm")

namespace {

// Registered during static initialisation, so that queued signals can carry the state as an
// argument.
const int kConnectionStateMetaType = qRegisterMetaType<Types::DeviceConnectionState>("Types::DeviceConnectionState");

// The maker's reference numbers and model codes that decide which protocols
// a device speaks.
const QString kOwnDeviceReference = QStringLiteral("9990000001");

// Types without a connector class; asking for them creates nothing.
constexpr auto kType1 = static_cast<Types::DeviceConnectorType>(1);
constexpr auto kType3 = static_cast<Types::DeviceConnectorType>(3);

// The sets match a whole reference, the prefixes only its start. One reference may match several:
// S2010X is in upnpReferences and in imagingModels, and so gets Upnp and LumoSoft.
struct SelectionLists
{
    // A match adds Upnp and rules out Pavex.
    QSet<QString> upnpReferences{
        QStringLiteral("5710400010"), QStringLiteral("5820400020"), QStringLiteral("S2010X"),
        QStringLiteral("S2020X")};
    // A match also rules out Pavex, so S1010 gets LumoSoft alone.
    QSet<QString> imagingReferences{
        // reference numbers
        QStringLiteral("5710100010"), QStringLiteral("5710100020"), QStringLiteral("5710100030"),
        QStringLiteral("5710100040"), QStringLiteral("5710100050"), QStringLiteral("5710200010"),
        QStringLiteral("5710200020"), QStringLiteral("5710200030"), QStringLiteral("5710200040"),
        QStringLiteral("5710300010"), QStringLiteral("5710300020"), QStringLiteral("5710300030"),
        QStringLiteral("5820100010"), QStringLiteral("5820100020"), QStringLiteral("5820100030"),
        QStringLiteral("5820100040"), QStringLiteral("5820200010"), QStringLiteral("5820200020"),
        QStringLiteral("5820200030"), QStringLiteral("5820300010"), QStringLiteral("5820300020"),
        QStringLiteral("4410500010"), QStringLiteral("4410500020"), QStringLiteral("4410500030"),
        QStringLiteral("4410500040"),
        // article numbers
        QStringLiteral("44105001"), QStringLiteral("44105002"), QStringLiteral("44105003"),
        QStringLiteral("44105101"), QStringLiteral("44105102"), QStringLiteral("44105103"),
        // model codes
        QStringLiteral("S1010"), QStringLiteral("S1020"), QStringLiteral("S1030"), QStringLiteral("P2010"),
        QStringLiteral("P2020")};
    // A match adds LumoSoft but does not rule out Pavex: S3010 gets Pavex, then LumoSoft.
    QSet<QString> imagingModels{
        QStringLiteral("S2010X"), QStringLiteral("S2020X"), QStringLiteral("S3010"), QStringLiteral("S3020"),
        QStringLiteral("S3030"), QStringLiteral("S3040"), QStringLiteral("S3050"), QStringLiteral("S3010A"),
        QStringLiteral("S3020A"), QStringLiteral("S3030A"), QStringLiteral("S4010"), QStringLiteral("S4020"),
        QStringLiteral("S4030"), QStringLiteral("S4010B"), QStringLiteral("S4020B"), QStringLiteral("P3010"),
        QStringLiteral("P3020"), QStringLiteral("P3030"), QStringLiteral("P3040"), QStringLiteral("P3010A"),
        QStringLiteral("P3020A"), QStringLiteral("P4010"), QStringLiteral("P4020"), QStringLiteral("P4030"),
        QStringLiteral("P4010C"), QStringLiteral("C5010"), QStringLiteral("C5020"), QStringLiteral("C5030"),
        QStringLiteral("C5010D"), QStringLiteral("C5020D"), QStringLiteral("X6010"), QStringLiteral("X6020"),
        QStringLiteral("X6030")};
    // These three prefixes are tested before the imaging rules, and a match ends the selection
    // there.
    QString type1Prefix = QStringLiteral("6101");
    QString ax50Prefix = QStringLiteral("6120");
    QString type3Prefix = QStringLiteral("6130");
    QStringList imagingPrefixes{QStringLiteral("57"), QStringLiteral("58")};
};

const SelectionLists &lists()
{
    // Built on the first call and shared by later ones; the language makes this initialisation
    // thread-safe.
    static const SelectionLists instance;
    return instance;
}

} // namespace

DeviceConnectionManagerPrivate::DeviceConnectionManagerPrivate(DeviceConnectionManager *q)
    : QObject(q)
    , q(q)
{
    Q_UNUSED(kConnectionStateMetaType)
}

DeviceConnectionManager::DeviceConnectionManager(QObject *parent)
    : QObject(parent)
    , d(new DeviceConnectionManagerPrivate(this))
{
}

// d is a QObject child of the manager, so the base class destructor deletes it together with its
// own children.
DeviceConnectionManager::~DeviceConnectionManager() = default;

QString DeviceConnectionManager::ownDeviceReference()
{
    return kOwnDeviceReference;
}

// Upnp and Pavex are decided first and can be joined by one more type; the rules after them
// exclude each other, and the first match returns. 5710400010 gives Upnp and LumoSoft, a reference
// starting with 6120 gives Pavex and AX50, and one that matches nothing, an empty one included,
// gives Pavex and Modbus.
QList<Types::DeviceConnectorType> DeviceConnectionManager::connectorTypes(const QString &reference,
                                                                          const HasConnector &present)
{
    const SelectionLists &l = lists();
    QList<Types::DeviceConnectorType> types;
    // Without a present function nothing counts as present, and the full selection is returned.
    const auto mayAdd = [&](Types::DeviceConnectorType type) {
        if (!present || !present(type))
            types.append(type);
    };
    const bool upnp = l.upnpReferences.contains(reference);
    const bool imaging = l.imagingReferences.contains(reference);
    const bool startsWithImagingPrefix = std::any_of(l.imagingPrefixes.cbegin(), l.imagingPrefixes.cend(),
                                                     [&](const QString &prefix) { return reference.startsWith(prefix); });

    if (upnp)
        mayAdd(Types::Upnp);
    if (!upnp && !imaging)
        mayAdd(Types::Pavex);
    if (reference.startsWith(l.type1Prefix)) {
        mayAdd(kType1);
        return types;
    }
    if (reference.startsWith(l.ax50Prefix)) {
        mayAdd(Types::AX50);
        return types;
    }
    if (reference.startsWith(l.type3Prefix)) {
        mayAdd(kType3);
        return types;
    }
    // The prefix catches references that no set lists: 5799 gets Pavex from the rule above and
    // LumoSoft here.
    if (imaging || startsWithImagingPrefix || l.imagingModels.contains(reference)) {
        mayAdd(Types::LumoSoft);
        return types;
    }
    mayAdd(Types::Modbus);
    return types;
}

void DeviceConnectionManager::connect(AbstractDevice *device, ConnectorFunction func)
{
    if (!device)
        return;
    // The callback may run after the device was destroyed; the guard is null then, and nothing is
    // created.
    QPointer<AbstractDevice> guarded(device);
    device->value(QStringLiteral("info.ref"), d, [this, guarded, func](const QVariant &value) {
        if (!guarded)
            return;
        d->createConnectors(guarded, value.toString(), func);
    });
}

void DeviceConnectionManager::connect(AbstractDevice *device)
{
    connect(device, ConnectorFunction());
}

void DeviceConnectionManagerPrivate::createConnectors(AbstractDevice *device, const QString &reference,
                                                      const DeviceConnectionManager::ConnectorFunction &func)
{
    if (reference == kOwnDeviceReference)
        return;
    // Types the device already has are left out, so a repeated connect() adds only what is
    // lacking.
    const auto types = DeviceConnectionManager::connectorTypes(
        reference, [device](Types::DeviceConnectorType type) { return device->hasConnector(type); });
    const auto connectors = AbstractDeviceConnector::createConnectors(types, device, this);
    // The list is also empty when the only types left have no connector class.
    if (connectors.isEmpty()) {
        qCDebug(lcConnectionManager) << "Device " << device->uuid().toString() << " is allready connected to all connectors";
        return;
    }
    for (AbstractDeviceConnector *connector : connectors) {
        if (func)
            func(connector);
        QPointer<AbstractDevice> guarded(device);
        // Hooked before init(), so that a connector which reports ready from within init() is not
        // missed. The connection's context is d, which lets remove() cut it.
        QObject::connect(connector, &AbstractDeviceConnector::initialized, this, [this, connector, guarded] {
            connector->connect();
            AbstractDevice *device = guarded.data();
            if (!device)
                return;
            // Only a device without an entry gets the destroyed hook: of two connectors, the first
            // to report sets it, and the second is just appended.
            if (!connections.contains(device)) {
                // A destroyed device leaves no entry behind under its address.
                QObject::connect(device, &QObject::destroyed, this, [this, device] { connections.remove(device); });
            }
            connections[device].append(connector);
        });
        // Read once here, so that the state handler needs the type alone and not the connector.
        const auto type = static_cast<Types::DeviceConnectorType>(AbstractDeviceConnector::connectorType(connector));
        QObject::connect(connector, &AbstractDeviceConnector::connectionStateChanged, this,
                         [guarded, type](Types::DeviceConnectionState state) {
                             if (guarded)
                                 guarded->setDeviceConnectionState(type, state);
                         });
        connector->init();
    }
}

// The connectors are not deleted and their signals stay hooked, so the state changes they report
// still reach the device. A null device has no entry and ends at the log line.
void DeviceConnectionManager::disconnect(AbstractDevice *device)
{
    const auto it = d->connections.find(device);
    if (it == d->connections.end()) {
        qCDebug(lcConnectionManager) << "Device " << (device ? device->uuid().toString() : QString())
                                     << " is not connected";
        return;
    }
    // Copied because erasing the entry invalidates the iterator. The entry goes first, so code
    // that runs during connector->disconnect() no longer finds the device in the table.
    const QList<AbstractDeviceConnector *> connectors = it.value();
    d->connections.erase(it);
    for (AbstractDeviceConnector *connector : connectors)
        connector->disconnect();
}

void DeviceConnectionManager::remove(AbstractDevice *device)
{
    if (!device)
        return;
    disconnect(device);
    // The entry is erased by now and never held the connectors still initialising; the children of
    // d include both kinds.
    const auto connectors = d->findChildren<AbstractDeviceConnector *>(QString(), Qt::FindDirectChildrenOnly);
    for (AbstractDeviceConnector *connector : connectors) {
        if (connector->device() == device) {
            // Nothing it reports reaches the device any more; the object
            // goes once the events it is handling have finished.
            QObject::disconnect(connector, nullptr, d, nullptr);
            connector->deleteLater();
        }
    }
}
