#pragma once

#include <QMetaType>
#include <QVariant>
#include <QVariantMap>

// The JSON object of a LumoSoft frame as a tree with case-insensitive keys,
// addressed by "/"-separated paths ("DeviceData/Device/SerNo/value").
// Keys are stored lower-cased; a JSON object becomes a child node held in a
// QVariant; everything else (lists included) is kept as it arrived.
class LumoSoftDataNode
{
public:
    LumoSoftDataNode() = default;
    explicit LumoSoftDataNode(const QVariantMap &map);

    // Invalid when the path leads nowhere. A plain value met on the way is
    // the answer itself, so "info/sn/value" reads "sn" as text or as node.
    QVariant value(const QString &path) const;
    // Creates nodes on the way; a plain value on the way becomes a node.
    void setValue(const QString &path, const QVariant &value);

    QVariantMap toVariantMap() const;
    QVariantMap entries() const { return m_entries; }
    // Exactly the keys "value" and "properties".
    bool isValueNode() const;

    // The node a variant holds; an empty node for anything else.
    static LumoSoftDataNode fromVariant(const QVariant &value);
    static bool holdsNode(const QVariant &value);

private:
    QVariantMap m_entries;
};

Q_DECLARE_METATYPE(LumoSoftDataNode)
