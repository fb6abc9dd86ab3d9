#pragma once

#include "lumosoftdatanode.h"

#include <QJsonDocument>
#include <QMetaType>
#include <QString>

// One frame of the imaging software: the receiving connection's name and
// the frame's JSON content. Building a frame repairs the identity texts of
// "LumoDevice" frames and copies the values that the mapping table names
// (category = data format, version = data version) to their device data
// paths ("info/sn", "dashboard/...", "messages") in the same tree.
class LumoSoftDataFrame
{
public:
    // textBytes: the size of the JSON text the document was read from; when
    // not given, that of the document written compactly.
    explicit LumoSoftDataFrame(const QString &connectionName = QString(),
                               const QJsonDocument &document = QJsonDocument(), qsizetype textBytes = -1);

    // A frame as it was held (toVariantMap() of one built from a document):
    // nothing is repaired or mapped again.
    static LumoSoftDataFrame held(const QString &connectionName, const QVariantMap &mapped, qsizetype textBytes);

    QString connectionName() const { return m_connectionName; }
    LumoSoftDataNode data() const { return m_data; }
    QVariantMap toVariantMap() const { return m_data.toVariantMap(); }
    QVariant value(const QString &path) const { return m_data.value(path); }
    // The size in bytes of the frame's JSON text: what frames held back count.
    qsizetype textBytes() const { return m_textBytes; }

    QString dataFormat() const;
    QString dataVersion() const;
    // "info/sn/value" after the mapping.
    QString serial() const;

    // The four-digit reference prefix of the LumoDevice family.
    static QString lumoDeviceReferencePrefix();

private:
    void repairLumoDeviceIdentity();
    void applyMappingTable();

    QString m_connectionName;
    LumoSoftDataNode m_data;
    qsizetype m_textBytes = 0;
};

Q_DECLARE_METATYPE(LumoSoftDataFrame)
