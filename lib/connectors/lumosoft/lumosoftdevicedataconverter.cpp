/*
 * Walks a frame's node tree and nests the maps the selector returns under "children". The root's
 * entries are walked twice, once for the named sections and once for the remaining nodes, while
 * "messages" is looked up on its own. Below the root, a value node becomes a single item and
 * another node a group that is walked in turn. The converter decides the shape and the selector
 * the content, so two selectors given the same tree produce matching children.
 */
#include "lumosoftdevicedataconverter.h"
#include "lumosoftdevicedataselector.h"

#include <QStringList>

namespace {

const QString kChildren = QStringLiteral("children");
const QString kValue = QStringLiteral("value");

// Compared with the tree's stored keys, so these names must stay lower case.
const QStringList &sectionNames()
{
    static const QStringList names{QStringLiteral("dashboard"), QStringLiteral("maintenance"), QStringLiteral("info"),
                                   QStringLiteral("settings")};
    return names;
}

// Gives a plain value the form selectors read. It has no "properties", so a meta selector finds
// none for it.
LumoSoftDataNode valueNode(const QVariant &value)
{
    LumoSoftDataNode node;
    node.setValue(kValue, value);
    return node;
}

} // namespace


// The selector must not be null: convert() uses it without a check.
LumoSoftDeviceDataConverter::LumoSoftDeviceDataConverter(std::unique_ptr<LumoSoftDeviceDataSelector> selector)
    : m_selector(std::move(selector))
{
}

LumoSoftDeviceDataConverter::~LumoSoftDeviceDataConverter() = default;

QVariantMap LumoSoftDeviceDataConverter::convert(const LumoSoftDataNode &tree) const
{
    QVariantMap root = m_selector->selectRoot(tree);
    QVariantMap children = buildSections(tree);
    children.insert(QStringLiteral("properties"), buildProperties(tree));
    const QVariant messages = tree.value(QStringLiteral("messages"));
    // A missing "messages", or one that is no list, is passed on as an empty list, so the selector
    // alone decides what stands for no messages.
    children.insert(QStringLiteral("messages"),
                    m_selector->selectMessages(messages.typeId() == QMetaType::QVariantList ? messages.toList()
                                                                                              : QVariantList()));
    root.insert(kChildren, children);
    return {{QStringLiteral("deviceData"), root}};
}

QVariantMap LumoSoftDeviceDataConverter::buildSections(const LumoSoftDataNode &tree) const
{
    QVariantMap sections;
    const QVariantMap entries = tree.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // A section holding a plain value turns into an empty node here and so into a group
        // without children.
        if (sectionNames().contains(it.key()))
            sections.insert(it.key(), buildGroup(LumoSoftDataNode::fromVariant(it.value())));
    }
    return sections;
}

// Plain values, lists included, are wrapped and become items like value nodes. A node {"value": 5}
// lacks "properties" and is therefore a group: with a value selector it gives {"children":
// {"value": {"value": 5}}}.
QVariantMap LumoSoftDeviceDataConverter::buildGroup(const LumoSoftDataNode &node) const
{
    QVariantMap group = m_selector->selectGroup(node);
    QVariantMap children;
    const QVariantMap entries = node.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!LumoSoftDataNode::holdsNode(it.value())) {
            children.insert(it.key(), m_selector->selectValue(valueNode(it.value())));
            continue;
        }
        const LumoSoftDataNode child = it.value().value<LumoSoftDataNode>();
        children.insert(it.key(), child.isValueNode() ? m_selector->selectValue(child) : buildGroup(child));
    }
    group.insert(kChildren, children);
    return group;
}

QVariantMap LumoSoftDeviceDataConverter::buildProperties(const LumoSoftDataNode &tree) const
{
    QVariantMap group = m_selector->selectGroup(tree);
    QVariantMap children;
    const QVariantMap entries = tree.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // Plain values at the root, such as "DataFormat" or a "messages" list, do not enter the
        // properties, and sections are already placed by buildSections().
        if (!LumoSoftDataNode::holdsNode(it.value()) || sectionNames().contains(it.key()))
            continue;
        const LumoSoftDataNode child = it.value().value<LumoSoftDataNode>();
        children.insert(it.key(), child.isValueNode() ? m_selector->selectProperty(child) : buildPropertyGroup(child));
    }
    group.insert(kChildren, children);
    return group;
}

QVariantMap LumoSoftDeviceDataConverter::buildPropertyGroup(const LumoSoftDataNode &node) const
{
    QVariantMap group = m_selector->selectGroup(node);
    QVariantMap children;
    const QVariantMap entries = node.entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        // A "messages" list below the root comes here although it is no node: fromVariant() makes
        // it an empty node, so it shows up as a group without children instead of as a property
        // holding the whole list.
        if (it.key() == QLatin1String("messages") || LumoSoftDataNode::holdsNode(it.value())) {
            const LumoSoftDataNode child = LumoSoftDataNode::fromVariant(it.value());
            children.insert(it.key(), child.isValueNode() ? m_selector->selectProperty(child) : buildPropertyGroup(child));
        } else {
            children.insert(it.key(), m_selector->selectProperty(valueNode(it.value())));
        }
    }
    group.insert(kChildren, children);
    return group;
}
