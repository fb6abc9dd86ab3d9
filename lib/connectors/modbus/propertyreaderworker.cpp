/*
 * Keeps the reader's property table, its read intervals and its connection state. Records are
 * keyed by lower-case name, while the configuration keeps the spelling it was given. The master's
 * signals drive the state: connected leads to onConnected, error to handleConnectionError, and
 * setConnectionState starts or stops the timer whose timeouts run updateProperties. Shutting down
 * takes two calls in order: requestStop raises a flag at once from another thread, and stop later
 * ends the connection in the reader's thread and lowers the flag.
 */
#include "propertyreaderworker.h"

#include "kalvomodbustcpmaster.h"
#include "pendingconfirmations.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"

#include <QTimer>

Q_LOGGING_CATEGORY(lcPropertyReader, "zvxcon.propertyReader")

namespace {
const QString kConfig = QStringLiteral("config");
const QString kInterval = QStringLiteral("interval");
const QString kProperties = QStringLiteral("properties");
const QString kChildren = QStringLiteral("children");
constexpr int DefaultCycleIntervalMs = 150;
constexpr int VersionIntervalMs = 25000;

// The type is checked as well as the convertibility, so that just real maps and hashes are taken
// as configuration levels.
bool convertsToMap(const QVariant &value)
{
    return value.canConvert<QVariantMap>() && (value.typeId() == QMetaType::QVariantMap
                                               || value.typeId() == QMetaType::QVariantHash);
}

QString stateText(Types::DeviceConnectionState state)
{
    switch (state) {
    case Types::Connecting:
        return QStringLiteral("Connecting");
    case Types::Connected:
        return QStringLiteral("Connected");
    case Types::Disconnected:
        return QStringLiteral("Disconnected");
    case Types::ConnectionError:
        return QStringLiteral("ConnectionError");
    }
    return QString::number(int(state));
}
} // namespace

PropertyReaderWorker::PropertyReaderWorker(const QVariantList &cachedProperties)
    : QObject(nullptr),
      master(new KalvoModbusTcpMaster(this)),
      updateTimer(new QTimer(this)),
      serialValidator([](const QVariant &value) {
          // Refuses blank serials and the placeholder text in any letter case. The same check
          // guards the serial passed to initialize and the serials read from known devices.
          const QString text = value.toString();
          return !text.trimmed().isEmpty() && text.compare(QLatin1String("SN_not_set"), Qt::CaseInsensitive) != 0;
      }),
      pendingConfirmations(std::make_unique<PendingConfirmations>())
{
    // Lets the state type travel through queued signal connections between threads.
    qRegisterMetaType<Types::DeviceConnectionState>();
    for (const QVariant &element : cachedProperties) {
        const QVariantMap record = element.toMap();
        // Two cached records whose names differ just in letter case share one key; the later one
        // wins.
        properties.insert(record.value(PropertyRecord::Name).toString().toLower(), record);
    }
    connect(master, &KalvoModbusTcpMaster::error, this, &PropertyReaderWorker::handleConnectionError);
    connect(updateTimer, &QTimer::timeout, this, &PropertyReaderWorker::updateProperties);
    updateTimer->setInterval(DefaultCycleIntervalMs);
    // Direct, so the identity check and the discovery run inside the emission of connected.
    connect(master, &KalvoModbusTcpMaster::connected, this, [this] { onConnected(); }, Qt::DirectConnection);
}

PropertyReaderWorker::~PropertyReaderWorker() = default;

QVariantMap PropertyReaderWorker::property(const QString &name) const
{
    return properties.value(name.toLower());
}

bool PropertyReaderWorker::hasProperty(const QString &name) const
{
    return properties.contains(name.toLower());
}

QVariantList PropertyReaderWorker::propertyList() const
{
    QVariantList list;
    list.reserve(properties.size());
    for (const QVariantMap &record : properties)
        list.append(record);
    return list;
}

void PropertyReaderWorker::storeProperty(const QVariantMap &record)
{
    properties.insert(record.value(PropertyRecord::Name).toString().toLower(), record);
}

void PropertyReaderWorker::setClock(Clock clock)
{
    this->clock = std::move(clock);
}

void PropertyReaderWorker::setCycleInterval(int ms)
{
    updateTimer->setInterval(ms);
}

void PropertyReaderWorker::setRequestTimeout(int ms)
{
    master->setWaitTimeout(ms);
}

QDateTime PropertyReaderWorker::now() const
{
    return clock ? clock() : QDateTime::currentDateTime();
}

QString PropertyReaderWorker::logPrefix() const
{
    return objectName();
}

void PropertyReaderWorker::setConfig(const QVariantMap &config)
{
    const QVariant propertiesEntry = config.value(kProperties);
    // The expected shape is properties, children, property name, config, interval. Just the first
    // two levels are checked here; updateInterval checks the deeper ones for each property. An
    // unusable configuration leaves the previous one in force.
    const bool usable = config.contains(kProperties) && convertsToMap(propertiesEntry)
        && propertiesEntry.toMap().contains(kChildren) && convertsToMap(propertiesEntry.toMap().value(kChildren));
    if (!usable) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix() << "could not set property config, data is invalid or incomplete.";
        return;
    }
    const QVariantMap children = propertiesEntry.toMap().value(kChildren).toMap();
    // An equal set of children emits nothing. What is kept is the children map, but the signal
    // carries the whole configuration.
    if (children == propertyConfig)
        return;
    propertyConfig = children;
    emit configChanged(config);
}

int PropertyReaderWorker::updateInterval(const QString &name) const
{
    // Gives an invalid value when a level is missing or is no map. The lookup is sensitive to
    // case, unlike the one in the property table.
    const auto configured = [this](const QString &propertyName) -> QVariant {
        const QVariant entry = propertyConfig.value(propertyName);
        if (!convertsToMap(entry))
            return {};
        const QVariant settings = entry.toMap().value(kConfig);
        if (!convertsToMap(settings))
            return {};
        return settings.toMap().value(kInterval);
    };

    // The version has a fixed interval; a configured one is ignored.
    if (name == QLatin1String("version"))
        return VersionIntervalMs;

    QVariant interval = configured(name);
    // Both serial numbers are read on one schedule: the shorter of the two.
    QString partner;
    if (name.compare(QLatin1String("PCB_SN"), Qt::CaseInsensitive) == 0 && hasProperty(QStringLiteral("DEV_SN")))
        partner = QStringLiteral("DEV_SN");
    else if (name.compare(QLatin1String("DEV_SN"), Qt::CaseInsensitive) == 0 && hasProperty(QStringLiteral("PCB_SN")))
        partner = QStringLiteral("PCB_SN");
    if (!partner.isEmpty()) {
        // The partner is looked up under the spelling in its record, because the configuration
        // keys are sensitive to case. With 5000 for PCB_SN and 2000 for DEV_SN both get 2000; with
        // just one of them configured, both get that one.
        const QVariant other = configured(property(partner).value(PropertyRecord::Name, partner).toString());
        if (!interval.isValid() || interval.isNull())
            interval = other;
        else if (other.isValid() && !other.isNull())
            interval = qMin(interval.toInt(), other.toInt());
    }
    if (!interval.isValid() || interval.isNull())
        return -1;
    return interval.toInt();
}

void PropertyReaderWorker::setConnectionState(Types::DeviceConnectionState state)
{
    qCInfo(lcPropertyReader).noquote() << logPrefix() << QStringLiteral("change state to: %1").arg(stateText(state));
    // A repeated state is logged but has no effect, so error() is emitted once per change into
    // ConnectionError and not for each further socket error.
    if (state == connectionState)
        return;
    // Stored before the signals go out, so that a directly connected receiver calling state() sees
    // the new state. On a connection error the timer is stopped before anyone is told.
    connectionState = state;
    if (state == Types::ConnectionError) {
        stopPropertyUpdates();
        emit error();
    } else if (state == Types::Connected) {
        startPropertyUpdates();
    }
    emit deviceStateChanged(state);
}

void PropertyReaderWorker::startPropertyUpdates()
{
    // Calling start() on a running timer would begin its interval again and delay the cycle that
    // is due.
    if (updateTimer->isActive())
        return;
    updateTimer->start();
    qCDebug(lcPropertyReader).noquote() << logPrefix() << "start timer for property updates";
}

void PropertyReaderWorker::stopPropertyUpdates()
{
    updateTimer->stop();
    qCDebug(lcPropertyReader).noquote() << logPrefix() << "stop timer for property updates";
}

void PropertyReaderWorker::handleConnectionError(QAbstractSocket::SocketError error)
{
    qCWarning(lcPropertyReader).noquote()
        << logPrefix() << "Lost connection to device, please check your network. Reason for connection loss:" << error;
    setConnectionState(Types::ConnectionError);
}

void PropertyReaderWorker::stop()
{
    qCInfo(lcPropertyReader).noquote() << "Stopping" << objectName();
    // Order matters: no new cycle may start while the reader shuts down, and the write below needs
    // the connection that close() then ends.
    updateTimer->stop();
    // Takes back the user identity written when the connection started.
    writeProperty(QStringLiteral("IP_UserName"), QString());
    master->close();
    // Only now: a connection to the old address that completes before this
    // slot runs is dropped, even when an initialize() was queued after stop().
    stopRequested = false;
}

void PropertyReaderWorker::requestStop()
{
    // The flag first: an initialize() that misses it captured its attempt
    // before the withdrawal, which then drops it.
    stopRequested = true;
    master->withdrawConnectionAttempts();
}

QString PropertyReaderWorker::filterPrintableAscii(const QString &str)
{
    // Characters outside Latin-1 typically become a question mark here and pass the filter, while
    // Latin-1 letters above 0x7E are dropped: "Jörg" gives "Jrg". The test also holds where char
    // is signed, as such bytes are then negative and fall below 0x20.
    const QByteArray bytes = str.toLatin1();
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (c >= 0x20 && c <= 0x7E)
            out.append(QLatin1Char(c));
    }
    return out;
}
