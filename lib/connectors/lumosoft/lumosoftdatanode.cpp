/*
 * Keeps a JSON object as nodes nested in variants and resolves a path one key at a time, handing
 * the rest after the first separator to the child. Building, reading and writing all lower-case
 * their keys, which is what makes lookups ignore case; code that works on the entries directly
 * must use lower-case keys. Nodes are values, so a change deep in the tree is made on copies that
 * are stored back level by level.
 */
#include "lumosoftdatanode.h"
#include "lumosoftlogging.h"

#include "logger.h"

namespace {

const QChar kSeparator = QLatin1Char('/');

const int kNodeMetaType = qRegisterMetaType<LumoSoftDataNode>("LumoSoftDataNode");

bool isObject(const QVariant &value)
{
    const int type = value.typeId();
    return type == QMetaType::QVariantMap || type == QMetaType::QVariantHash;
}

// Brings both map kinds into the one form the constructor takes; a value that is no object gives
// an empty map.
QVariantMap objectOf(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        QVariantMap map;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    }
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

} // namespace

LumoSoftDataNode::LumoSoftDataNode(const QVariantMap &map)
{
    Q_UNUSED(kNodeMetaType)
    // QMap order: of "Value" and "value" the later, "value", wins.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // Such a key could not be reached, since value() and setValue() split at the separator.
        if (it.key().contains(kSeparator)) {
            qCWarning(lcLumoSoft).noquote()
                << QStringLiteral("Path separator'%1' found in key '%2'. This key will be skipped.")
                       .arg(kSeparator, Logger::quoted(it.key()));
            continue;
        }
        if (isObject(it.value()))
            m_entries.insert(it.key().toLower(), QVariant::fromValue(LumoSoftDataNode(objectOf(it.value()))));
        else
            m_entries.insert(it.key().toLower(), it.value());
    }
}

bool LumoSoftDataNode::holdsNode(const QVariant &value)
{
    return value.metaType() == QMetaType::fromType<LumoSoftDataNode>();
}

LumoSoftDataNode LumoSoftDataNode::fromVariant(const QVariant &value)
{
    return holdsNode(value) ? value.value<LumoSoftDataNode>() : LumoSoftDataNode();
}

QVariant LumoSoftDataNode::value(const QString &path) const
{
    const qsizetype split = path.indexOf(kSeparator);
    const QString key = (split < 0 ? path : path.left(split)).toLower();
    const auto it = m_entries.constFind(key);
    if (it == m_entries.cend())
        return QVariant();
    // The last key may name a node, which comes back wrapped in the variant; holdsNode() tells it
    // from a plain value.
    if (split < 0)
        return it.value();
    if (holdsNode(it.value()))
        return it.value().value<LumoSoftDataNode>().value(path.mid(split + 1));
    // Lists end the path too: they are returned whole, whatever keys follow.
    return it.value();
}

void LumoSoftDataNode::setValue(const QString &path, const QVariant &value)
{
    const qsizetype split = path.indexOf(kSeparator);
    if (split < 0) {
        // Stored as given: a plain map set here stays a map, unlike in the constructor, until a
        // deeper setValue() turns it into a node.
        m_entries.insert(path.toLower(), value);
        return;
    }
    const QString key = path.left(split).toLower();
    // A plain value gives way to an empty node. With "sn" holding "A1", setting "sn/value" to "B2"
    // leaves a node with just "value" = "B2"; "A1" is gone.
    const QVariant existing = m_entries.value(key);
    LumoSoftDataNode child = holdsNode(existing) ? existing.value<LumoSoftDataNode>()
                                                 : LumoSoftDataNode(objectOf(existing));
    child.setValue(path.mid(split + 1), value);
    // The child is a copy, so without this insert the change would be lost.
    m_entries.insert(key, QVariant::fromValue(child));
}

// Keys come out lower-cased, but objects inside lists keep their spelling, as the constructor does
// not descend into lists.
QVariantMap LumoSoftDataNode::toVariantMap() const
{
    QVariantMap map;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        map.insert(it.key(), holdsNode(it.value()) ? QVariant(it.value().value<LumoSoftDataNode>().toVariantMap())
                                                   : it.value());
    return map;
}

bool LumoSoftDataNode::isValueNode() const
{
    return m_entries.size() == 2 && m_entries.contains(QStringLiteral("value"))
        && m_entries.contains(QStringLiteral("properties"));
}
