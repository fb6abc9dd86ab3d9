// Making the property table match the device once the peer is identified.
#include "propertyreaderworker.h"

#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"
#include "rawdataformatter.h"
#include "systemhelper.h"

namespace {
constexpr int UserNameLength = 32;
} // namespace

// Takes one of two ways to a valid table: the cached records are kept when the version matches,
// otherwise everything is read anew. Both end in a single initialized signal, sent after the
// change to Connected. It expects that onConnected has already identified the peer.
void PropertyReaderWorker::initializeProperties()
{
    if (canFastInitialize()) {
        setConnectionState(Types::Connected);
        scheduleAllPropertiesForUpdate();
    } else {
        // The old records go first, as storeProperty just adds or replaces: a property the device
        // no longer has would otherwise stay in the table.
        properties.clear();
        if (!fetchProperties()) {
            qCInfo(lcPropertyReader).noquote()
                << logPrefix()
                << "Established a connection to discovered device, but was unable to read its properties. Check your "
                   "network connection and firewall settings.";
            setConnectionState(Types::ConnectionError);
            // Nothing was read: an empty set must not reach the connector as
            // the device's first complete read.
            return;
        }
        setConnectionState(Types::Connected);
    }
    // Runs before the list is built, so that the emitted values already contain the user identity.
    initIPUserNameProperty();
    const QVariantList list = propertyList();
    emit initialized(RawDataFormatter::mapMeta(list), RawDataFormatter::mapValue(list));
}

bool PropertyReaderWorker::canFastInitialize()
{
    if (properties.isEmpty())
        return false;
    // A cache without a version record yields an empty Property, whose remote read fails, and so
    // leads to the full discovery. The read uses the cached number; a version that moved to
    // another number normally fails the comparison as well.
    const Property version(property(QStringLiteral("version")));
    if (version.remoteValueMatches(master)) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix() << "Fast-tracking device reconnect, as identical version was read from peer:"
            << Logger::quoted(version.record().value(PropertyRecord::Value).toString());
        return true;
    }
    qCInfo(lcPropertyReader).noquote() << logPrefix() << "Skip fast init, because the peers version property differs"
                                       << "or could not be read at expected register.";
    return false;
}

bool PropertyReaderWorker::fetchProperties()
{
    QVariantList numbers;
    // The numbers are collected completely before the first detail is requested, so the walk
    // through the device's iterator is not mixed with other reads.
    if (!fetchPropertyNumbers(numbers))
        return false;
    if (!readPropertyDetails(numbers))
        return false;
    qCInfo(lcPropertyReader).noquote()
        << logPrefix() << QStringLiteral("fetched %1 properties from device.").arg(numbers.size());
    return true;
}

bool PropertyReaderWorker::readPropertyDetails(const QVariantList &numbers)
{
    // One start time serves all records, however long the reads take: an interval of 2000 makes a
    // property due two seconds after this moment, not after its own read.
    const QDateTime start = now();
    for (const QVariant &entry : numbers) {
        QVariantMap record{{PropertyRecord::Number, entry.toMap().value(PropertyRecord::Number)}};
        const quint16 n = quint16(record.value(PropertyRecord::Number).toUInt());
        bool nameFailed = false;
        bool typeFailed = false;
        bool metaFailed = false;
        const QString name = master->readPropertyName(n, &nameFailed);
        const QString type = master->readPropertyType(n, &typeFailed);
        const QString meta = master->readPropertyMeta(n, &metaFailed);
        record.insert(PropertyRecord::Name, nameFailed ? QString() : name);
        record.insert(PropertyRecord::Type, typeFailed ? QString() : type);
        record.insert(PropertyRecord::Meta, metaFailed ? QString() : meta);
        record.insert(
            PropertyRecord::NextRead, start.addMSecs(updateInterval(record.value(PropertyRecord::Name).toString())));
        // Name, type and meta are all required. One failure discards the whole table, since a
        // partial one would pass for the device's complete set of properties.
        if (nameFailed || typeFailed || metaFailed) {
            qCWarning(lcPropertyReader).noquote()
                << logPrefix() << "Could not Read Property:" << n << "The following data failed: \n"
                << "Name: " << nameFailed << "Type: " << typeFailed << "Meta: " << metaFailed;
            properties.clear();
            return false;
        }
        // A failed value read leaves the invalid value; the next cycle reads it again.
        bool valueFailed = false;
        // The meta string just read is handed to the value read, so this has to follow the detail
        // requests.
        record.insert(PropertyRecord::Value, master->readProperty(n, meta, &valueFailed));
        storeProperty(record);
    }
    return true;
}

void PropertyReaderWorker::initIPUserNameProperty()
{
    const QString key = QStringLiteral("ip_username");
    if (!properties.contains(key))
        return;
    QVariantMap &record = properties[key];
    // Filtered first and cut afterwards: an identity of 40 characters with 5 unprintable ones
    // leaves 35, of which the first 32 are used.
    const QString identity = filterPrintableAscii(SystemHelper::userIdentity()).left(UserNameLength);
    // Entered before the write and regardless of its result. The write uses the name as the device
    // spells it, not the lower-case key.
    record.insert(PropertyRecord::Value, identity);
    writeProperty(record.value(PropertyRecord::Name).toString(), identity);
}
