/*
 * Bundles a device's identity, the time of the read and its value tree, splitting the {id: tree}
 * entry into its two parts; null and invalid values are dropped only when the tree is asked for.
 */
#include "deviceread.h"

#include "devicedatahelper.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDeviceRead, "zvxcon.deviceManager.deviceRead")

namespace {
const int registeredDeviceRead = [] {
    qRegisterMetaType<DeviceRead>("DeviceRead");
    return 0;
}();
}

DeviceRead::DeviceRead(Identity identity, const QDateTime &time, const QVariantMap &data)
    : m_serial(identity.serial)
    , m_referenceNumber(identity.referenceNumber)
    , m_name(identity.name)
    , m_time(time)
{
    // firstKey() and first() need a non-empty map; without data, id and tree stay empty.
    if (data.isEmpty()) {
        qCWarning(lcDeviceRead) << "Trying to create DeviceRead without data!";
        return;
    }
    if (data.size() > 1)
        qCWarning(lcDeviceRead) << "Trying to create DeviceRead with data for more than one device!"
                                << data.keys();
    // QVariantMap sorts its keys: of "b" and "a", the entry "a" is kept.
    m_id = data.firstKey();
    m_data = data.first().toMap();
}

DeviceRead::Identity DeviceRead::identity() const
{
    return {m_serial, m_referenceNumber, m_name};
}

QDateTime DeviceRead::time() const
{
    return m_time;
}

QString DeviceRead::id() const
{
    return m_id;
}

QVariantMap DeviceRead::data() const
{
    return DeviceDataHelper::removeInvalidValues(m_data);
}
