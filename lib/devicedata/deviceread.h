#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One read of a device for the cloud: who it is, when it was read, and its
// value tree with the values changed since each section was last sent.
class DeviceRead
{
public:
    struct Identity
    {
        QString serial;
        QString referenceNumber;
        QString name;
    };

    DeviceRead() = default;
    // data holds one entry: {id: value tree}.
    DeviceRead(Identity identity, const QDateTime &time, const QVariantMap &data);

    Identity identity() const;
    QDateTime time() const;
    QString id() const;
    // The stored tree without null or invalid values.
    QVariantMap data() const;

private:
    QString m_serial;
    QString m_referenceNumber;
    QString m_name;
    QString m_id;
    QVariantMap m_data;
    QDateTime m_time;
};

Q_DECLARE_METATYPE(DeviceRead)
