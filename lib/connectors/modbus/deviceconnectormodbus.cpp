/*
 * Connects a device over Modbus by joining a property reader, a value mapper, a parameter writer
 * and an LED state machine. init() builds the writer, loads the property list through a worker in
 * its own thread, then creates the reader; connect() does nothing before that. Connecting waits
 * until the device has both an IPv4 address and a serial, then starts the reader. What the reader
 * fetches is mapped, stored in the device's trees and only then announced, which drives the alarm
 * state and the writer. A connection error starts a single-shot timer that tries again, while
 * disconnect() cuts the reader's links so that late results are not mapped.
 */
#include "deviceconnectormodbus.h"
#include "deviceconnectormodbus_p.h"

#include "connectorparameterwriter.h"
#include "deviceconnectormodbusworker.h"
#include "deviceconnectorstatemachine.h"
#include "kalvomodbusdevice.h"
#include "kalvomodbuspropertyreader.h"
#include "mapperqueue.h"
#include "mapperqueuefactory.h"
#include "mappinghelper.h"
#include "modbusconnectorlogging.h"

#include <QHostAddress>
#include <QPointer>

Q_LOGGING_CATEGORY(lcModbusConnector, "zvxcon.modbus.connector")

namespace {
int modbusConnectorType()
{
    return Types::Modbus;
}
// Constructed during static initialisation, so nothing in this code has to call the registration.
// It is given the function, not the type value itself.
const ConnectorRegistration<DeviceConnectorModbus> registerDeviceConnectorModbus(modbusConnectorType);

QString deviceStateName(DeviceConnectorStateMachine::LedState state)
{
    switch (state) {
    case DeviceConnectorStateMachine::Gray:
        return QStringLiteral("Gray");
    case DeviceConnectorStateMachine::Red:
        return QStringLiteral("Red");
    case DeviceConnectorStateMachine::Yellow:
        return QStringLiteral("Yellow");
    case DeviceConnectorStateMachine::Green:
        return QStringLiteral("Green");
    }
    return QStringLiteral("Unknown");
}

// The index is clamped, so attempts beyond the list repeat its last delay: with the defaults,
// counts 0 to 5 give 10000 ms, and 6 or more give 30000 ms.
int reconnectDelay(int retryCount)
{
    const QList<int> delays = DeviceConnectorModbus::reconnectDelays();
    return delays.at(qBound(0, retryCount, int(delays.size()) - 1));
}

// ZVXMODBUSPORT as an unsigned decimal; text that is not a port number gives 0.
quint16 modbusPort()
{
    // 502 applies only when the variable is unset. Text that is set but unusable does not fall
    // back to it: "70000" parses but exceeds 0xFFFF and gives 0.
    const QByteArray text = qEnvironmentVariableIsSet("ZVXMODBUSPORT") ? qgetenv("ZVXMODBUSPORT") : QByteArray("502");
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port <= 0xFFFF ? quint16(port) : 0;
}
} // namespace

QList<int> DeviceConnectorModbus::reconnectDelays()
{
    QList<int> delays{10000, 10000, 10000, 10000, 10000, 10000, 30000};
    bool ok = false;
    // A positive number replaces every delay, so 500 makes each wait 500 ms, the last one
    // included. Zero, a negative number or text that is no number leaves the defaults.
    const int configured = qEnvironmentVariableIntValue("ZVXMODBUSRECONNECTDELAY", &ok);
    if (ok && configured > 0)
        delays.fill(configured);
    return delays;
}

DeviceConnectorModbusPrivate::DeviceConnectorModbusPrivate(DeviceConnectorModbus *q)
    : AbstractDeviceConnectorPrivate(q)
    , stateMachine(new DeviceConnectorStateMachine(this))
    , worker(new DeviceConnectorModbusWorker)
    , workerThread(new QThread(this))
{
    // The worker has no parent, because Qt refuses to move an object that has one to another
    // thread. Its deletion is therefore tied to the thread's finished signal below.
    worker->moveToThread(workerThread);
    workerThread->setObjectName(QStringLiteral("DeviceConnectorModbusWorker"));
    QObject::connect(workerThread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(workerThread, &QThread::started, worker, &DeviceConnectorModbusWorker::start);

    MapperQueueFactory factory;
    factory.addMapper(MapperQueueFactory::AlarmMapperType);
    factory.addMapper(MapperQueueFactory::ParameterConfigMapperType);
    mapperQueue = factory.takeMapperQueue();
    mapperQueue->setParent(this);

    // Started only after the links above exist; otherwise the started signal could pass before the
    // worker's start() is connected.
    workerThread->start(QThread::InheritPriority);
    stateMachine->start();

    reconnectTimer.setSingleShot(true);
    reconnectTimer.setInterval(reconnectDelay(0));
    QObject::connect(&reconnectTimer, &QTimer::timeout, this, [this] { reconnect(); }, Qt::DirectConnection);
}

DeviceConnectorModbusPrivate::~DeviceConnectorModbusPrivate()
{
    // The thread must have ended before the base destructor deletes it as a child, since
    // destroying a running QThread aborts the program. The worker's deferred deletion is carried
    // out as the thread finishes.
    workerThread->quit();
    workerThread->wait();
    // The reader (a child) interrupts its device exchange and joins its thread.
    delete reader;
    reader = nullptr;
}

QString DeviceConnectorModbusPrivate::readerName() const
{
    return reader ? reader->objectName() : QString();
}

// Must run before linkReader(), which links the writer only if it exists by then. The state
// machine has no connecting state of its own here: Connecting is reported to it as disconnected.
void DeviceConnectorModbusPrivate::initParameterWriter()
{
    Q_Q(DeviceConnectorModbus);
    writer = new ConnectorParameterWriter(device.data(), this);
    QObject::connect(q, &AbstractDeviceConnector::connectionStateChanged, this,
                     [this](Types::DeviceConnectionState state) {
                         writer->setConnectionState(state == Types::Connected);
                         switch (state) {
                         case Types::Connecting:
                         case Types::Disconnected:
                             emit stateMachine->disconnected();
                             break;
                         case Types::Connected:
                             emit stateMachine->connected();
                             break;
                         case Types::ConnectionError:
                             emit stateMachine->errorOccured();
                             break;
                         }
                     });
}

// Both links go into readerLinks, so unlinkReader() also stops the mapping of results.
void DeviceConnectorModbusPrivate::setupConnections()
{
    readerLinks << QObject::connect(this, &DeviceConnectorModbusPrivate::updateProperties, this,
                                    &DeviceConnectorModbusPrivate::mappingCompleted);
    readerLinks << QObject::connect(this, &DeviceConnectorModbusPrivate::initProperties, this,
                                    &DeviceConnectorModbusPrivate::initCompleted);
}

void DeviceConnectorModbusPrivate::initPropertyReader(const QVariantList &properties)
{
    Q_Q(DeviceConnectorModbus);
    reader = new KalvoModbusPropertyReader(properties, this);
    // Kept out of readerLinks on purpose of lifetime: this link is made once per reader and
    // survives disconnect(), whereas linkReader() renews the others.
    QObject::connect(q, &AbstractDeviceConnector::connectionStateChanged, this,
                     &DeviceConnectorModbusPrivate::onConnectionStateChanged);
    linkReader();
    if (!device)
        return;
    device->subscribeConfigTree(
        QStringLiteral("deviceData"),
        [this](const QVariantMap &tree) {
            // A tree without a map at deviceData, or without a children map in it, leaves the
            // reader's configuration as it was.
            const QVariant root = tree.value(QStringLiteral("deviceData"));
            if (root.typeId() != QMetaType::QVariantMap)
                return;
            const QVariant children = root.toMap().value(QStringLiteral("children"));
            if (children.typeId() == QMetaType::QVariantMap)
                reader->setConfig(children.toMap());
        },
        this);
    device->subscribeTransactionTree(
        QStringLiteral("deviceData"), [this](const QVariantMap &tree) { continueTransaction(tree); }, this);
}

void DeviceConnectorModbusPrivate::linkReader()
{
    Q_Q(DeviceConnectorModbus);
    // A filled list means the links are in place. Without this test, each reconnect would add a
    // second set and every update would be mapped and stored twice.
    if (!readerLinks.isEmpty() || !reader)
        return;
    setupConnections();
    readerLinks << QObject::connect(reader, &KalvoModbusPropertyReader::deviceStateChanged, q,
                                    [q](Types::DeviceConnectionState state) { q->updateConnectionState(state); });
    readerLinks << QObject::connect(reader, qOverload<const QVariantMap &, bool>(&KalvoModbusPropertyReader::updated),
                                    this, [this](const QVariantMap &values, bool flush) {
                                        emit updateProperties(values, flush);
                                    });
    readerLinks << QObject::connect(reader, &KalvoModbusPropertyReader::propertiesFetched, this,
                                    &DeviceConnectorModbusPrivate::initProperties);
    readerLinks << QObject::connect(reader, &KalvoModbusPropertyReader::propertiesWritten, this,
                                    &DeviceConnectorModbusPrivate::storeWriteResults);
    readerLinks << QObject::connect(reader, &KalvoModbusPropertyReader::transactionReportAvailable, this,
                                    &DeviceConnectorModbusPrivate::updateTransactionState);
    // The direct connection makes checkAlarm() run before the emit returns, so on the first read
    // the alarm state is settled before propertiesInitialized goes out.
    readerLinks << QObject::connect(this, &DeviceConnectorModbusPrivate::propertiesMapped, this,
                                    &DeviceConnectorModbusPrivate::checkAlarm, Qt::DirectConnection);
    readerLinks << QObject::connect(this, &DeviceConnectorModbusPrivate::propertiesInitialized, q,
                                    &DeviceConnectorModbus::initialReadCompleted);
    if (writer) {
        readerLinks << QObject::connect(this, &DeviceConnectorModbusPrivate::propertiesMapped, writer,
                                        &ConnectorParameterWriter::updateLastValueReceivedTimestamp);
        readerLinks << QObject::connect(stateMachine, &DeviceConnectorStateMachine::ledStateChanged, writer,
                                        [this](DeviceConnectorStateMachine::LedState state) {
                                            writer->setDeviceState(deviceStateName(state));
                                        });
    }
}

void DeviceConnectorModbusPrivate::unlinkReader()
{
    for (const QMetaObject::Connection &link : std::as_const(readerLinks))
        QObject::disconnect(link);
    // Emptying the list is what allows linkReader() to link again at the next connect().
    readerLinks.clear();
}

// Stores the first read in a chain: meta tree, then value tree, then the signals. Each step starts
// in the callback of the one before, so receivers of the signals find both trees stored.
void DeviceConnectorModbusPrivate::initCompleted(const QVariantMap &metaMap, const QVariantMap &valueMap)
{
    if (!device)
        return;
    const QVariantMap meta = mapperQueue->mapMeta(metaMap);
    const QVariantMap value = mapperQueue->mapValue(valueMap);
    // The device may be deleted while a store is under way; the callbacks check this pointer
    // before they use it again.
    const QPointer<AbstractDevice> guarded(device);
    device->setMetaTree(meta, this, [this, guarded, value] {
        if (!guarded)
            return;
        guarded->setValueTree(value, this, [this, guarded, value] {
            emit propertiesMapped(value);
            emit propertiesInitialized(value);
            // A transaction that waited for the device is carried on now.
            if (guarded)
                guarded->transactionTree(this, [this](const QVariantMap &tree) { continueTransaction(tree); });
        });
    });
}

void DeviceConnectorModbusPrivate::mappingCompleted(const QVariantMap &valueMap, bool flush)
{
    if (!device)
        return;
    const QVariantMap value = mapperQueue->mapValue(valueMap);
    const QPointer<AbstractDevice> guarded(device);
    device->setValueTree(value, this, [this, guarded, value, flush] {
        emit propertiesMapped(value);
        // The flush follows the store's callback, so the device is not told to flush before these
        // values are in its tree.
        if (flush && guarded)
            emit guarded->flush();
    });
}

void DeviceConnectorModbusPrivate::checkAlarm(const QVariantMap &properties)
{
    const QVariant alarm = MappingHelper::subTree(properties, QStringLiteral("deviceData.children.properties.children.Alarm"))
                               .value(QStringLiteral("value"));
    // An update that does not carry the alarm property leaves the alarm state alone; only a value
    // that is present can raise or clear it.
    if (!alarm.isValid() || alarm.isNull())
        return;
    // A value that is no number is no alarm level: it clears the alarm.
    const int level = alarm.toInt();
    if (level == 3)
        emit stateMachine->alarmOccured();
    else if (level == 4)
        emit stateMachine->warningRaised();
    else
        emit stateMachine->alarmCleared();
}

void DeviceConnectorModbusPrivate::onConnectionStateChanged(Types::DeviceConnectionState state)
{
    if (state == Types::ConnectionError) {
        // A timer already running is not restarted, so repeated errors cannot keep pushing the
        // next attempt back.
        if (!reconnectTimer.isActive())
            reconnectTimer.start();
    } else if (state == Types::Connected) {
        retryCount = 0;
        reconnectTimer.setInterval(reconnectDelay(0));
    }
}

// The interval set here is for the wait after this attempt, and is set before connect() can fail
// again. With the defaults, the first six waits last 10 s; the sixth timeout raises the count to
// 6, so the seventh wait lasts 30 s.
void DeviceConnectorModbusPrivate::reconnect()
{
    Q_Q(DeviceConnectorModbus);
    ++retryCount;
    reconnectTimer.setInterval(reconnectDelay(retryCount));
    // The state may have changed while the timer ran. After disconnect() it is Disconnected, and
    // the timeout then starts nothing.
    if (q->connectionState() == Types::ConnectionError)
        q->connect();
}

void DeviceConnectorModbusPrivate::awaitAddress()
{
    if (addressWatch || !device)
        return;
    // Pavex discovery stores the address and the serial later: watch the
    // device's values and try again when they change.
    addressWatch = new QObject(this);
    device->subscribeValueTree(
        QStringLiteral("deviceData"),
        [this](const QVariantMap &) {
            if (connectionState == Types::Connecting)
                connectWhenAddressed();
        },
        addressWatch);
}

// Reads address and serial one after the other through callbacks. The connecting flag spans both
// reads, so value changes arriving meanwhile do not start a second attempt; each callback that
// ends the attempt clears it.
void DeviceConnectorModbusPrivate::connectWhenAddressed()
{
    if (connecting || !device)
        return;
    connecting = true;
    const QPointer<AbstractDevice> guarded(device);
    device->value(QStringLiteral("internal.pavex.ip"), this, [this, guarded](const QVariant &ip) {
        if (!guarded) {
            connecting = false;
            return;
        }
        guarded->value(QStringLiteral("info.sn"), this, [this, ip](const QVariant &sn) {
            connecting = false;
            // disconnect() may have been called during the reads; the reader must not be started
            // then.
            if (connectionState != Types::Connecting)
                return;
            QHostAddress address;
            const QString text = ip.toString();
            const bool hasAddress = ip.isValid() && !ip.isNull() && !text.isEmpty();
            // Parsing alone is not enough: "::1" is a valid address but IPv6, so it is refused. A
            // missing address is no error and logs nothing.
            if (hasAddress && (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)) {
                qCWarning(lcModbusConnector) << "Device address" << text
                                             << "is not an IPv4 address; waiting for another one.";
            }
            const bool usable = hasAddress && address.protocol() == QAbstractSocket::IPv4Protocol;
            if (!usable || !sn.isValid() || sn.isNull() || sn.toString().isEmpty()) {
                // The state stays Connecting, which is what the watch requires to try again when a
                // value changes.
                awaitAddress();
                return;
            }
            // The watch ends before the reader starts, so values changing while the state is still
            // Connecting do not initialize it again. The null pointer lets a later attempt set up
            // a new watch.
            delete addressWatch;
            addressWatch = nullptr;
            reader->initialize(sn.toString(), address.toString(), modbusPort());
        });
    });
}

DeviceConnectorModbus::DeviceConnectorModbus(QObject *parent)
    : AbstractDeviceConnector(*new DeviceConnectorModbusPrivate(this), parent)
{
}

DeviceConnectorModbus::~DeviceConnectorModbus() = default;

// initialized() is emitted only at the end of the chain: property list loaded, reader created,
// configuration set. If the device is gone at the start or after loading, it is not emitted.
void DeviceConnectorModbus::init()
{
    Q_D(DeviceConnectorModbus);
    AbstractDevice *device = d->device.data();
    if (!device)
        return;
    d->initParameterWriter();
    d->worker->loadPropertyList(device, this, [this](const QVariantList &list) {
        Q_D(DeviceConnectorModbus);
        d->initPropertyReader(list);
        AbstractDevice *device = d->device.data();
        if (!device)
            return;
        device->configTree(QStringLiteral("properties"), this, [this](const QVariantMap &config) {
            Q_D(DeviceConnectorModbus);
            d->reader->setConfig(config);
            emit initialized();
        });
    });
}

void DeviceConnectorModbus::connect()
{
    Q_D(DeviceConnectorModbus);
    if (!d->device || !d->reader)
        return;
    // A connect after disconnect() maps the reader's results again.
    d->linkReader();
    // Set before the address is looked up, because connectWhenAddressed() gives up in its callback
    // unless the state is Connecting.
    updateConnectionState(Types::Connecting);
    d->connectWhenAddressed();
}

void DeviceConnectorModbus::disconnect()
{
    Q_D(DeviceConnectorModbus);
    // Unlinked before the reader stops, so a state it reports while stopping cannot replace the
    // Disconnected set at the end.
    d->unlinkReader();
    delete d->addressWatch;
    d->addressWatch = nullptr;
    if (d->reader)
        d->reader->stop();
    updateConnectionState(Types::Disconnected);
}
