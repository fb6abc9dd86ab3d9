/*
 * Connects the generic device connector interface to a worker that does the polling. init() hands
 * the device to the worker and forwards its state changes; connect() starts polling and subscribes
 * to the stored address; disconnect() stops polling but keeps that subscription. Two flags in the
 * private object let init() and connect() be called repeatedly without doubling their connections.
 */
#include "deviceconnectorax50.h"
#include "deviceconnectorax50_p.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDeviceConnectorAX50, "zvxcon.connector.ax50")

namespace {
int ax50ConnectorType()
{
    return Types::Ardenix50;
}
const ConnectorRegistration<DeviceConnectorAX50> registerDeviceConnectorAX50(ax50ConnectorType);
} // namespace

DeviceConnectorAX50::DeviceConnectorAX50(QObject *parent)
    : AbstractDeviceConnector(*new DeviceConnectorAX50Private(this), parent)
{
    // A queued signal can carry this type only once it is registered.
    qRegisterMetaType<Types::DeviceConnectionState>();
    QObject::connect(this, &DeviceConnectorAX50::changePDFStorageOption, this,
                     &DeviceConnectorAX50::setReportPDFStorageOption);
}

DeviceConnectorAX50::~DeviceConnectorAX50() = default;

DeviceConnectorAX50Worker *DeviceConnectorAX50::worker() const
{
    Q_D(const DeviceConnectorAX50);
    return d->worker;
}

void DeviceConnectorAX50::setReportPDFStorageOption(bool downloadPDFOption)
{
    Q_D(DeviceConnectorAX50);
    // Called by name, so the worker's method must keep this name and stay invokable. It runs
    // directly when the worker lives in the calling thread and is queued otherwise.
    QMetaObject::invokeMethod(d->worker, "setReportPDFStorageOptionWorker", Qt::AutoConnection,
                              Q_ARG(bool, downloadPDFOption));
}

void DeviceConnectorAX50::init()
{
    Q_D(DeviceConnectorAX50);
    AbstractDevice *dev = device();
    if (!dev) {
        qCWarning(lcDeviceConnectorAX50) << "init failed, no device is set to the connector";
        return;
    }
    d->worker->setDevice(dev);
    // A lambda cannot be connected with Qt::UniqueConnection, so the flag prevents a second
    // forwarding of each state.
    if (!d->initialised) {
        d->initialised = true;
        QObject::connect(d->worker, &DeviceConnectorAX50Worker::deviceStateChanged, this,
                         [this](Types::DeviceConnectionState state) { updateConnectionState(state); });
    }
    emit initialized();
}

void DeviceConnectorAX50::connect()
{
    Q_D(DeviceConnectorAX50);
    AbstractDevice *dev = device();
    if (!dev) {
        qCWarning(lcDeviceConnectorAX50) << "connect failed, no device is set to the connector";
        return;
    }
    if (!d->subscribed) {
        d->subscribed = true;
        DeviceConnectorAX50Worker *worker = d->worker;
        dev->subscribeValueTree(
            QStringLiteral("internal.pavex.ip"),
            [worker](const QVariantMap &) {
                // stop() first, so that answers still due from the previous address are dropped
                // before start() reads the new one.
                worker->stop();
                worker->start();
            },
            worker);
    }
    d->worker->start();
}

void DeviceConnectorAX50::disconnect()
{
    Q_D(DeviceConnectorAX50);
    d->worker->stop();
}
