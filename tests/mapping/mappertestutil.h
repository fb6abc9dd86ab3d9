#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

// Small helpers for the mapper tests: maps from JSON text and back.
namespace MapperTest {

inline QVariantMap json(const char *text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    Q_ASSERT_X(error.error == QJsonParseError::NoError, "MapperTest::json", qPrintable(error.errorString()));
    return document.object().toVariantMap();
}

// Compact JSON with sorted keys, so that two maps compare and print alike.
inline QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// A device data map holding the given raw properties, each {"value": v}.
inline QVariantMap properties(const QVariantMap &values)
{
    QVariantMap children;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        children.insert(it.key(), QVariantMap{{"value", it.value()}});
    const QVariantMap section{{"children", children}};
    const QVariantMap root{{"children", QVariantMap{{"properties", section}}}};
    return {{"deviceData", root}};
}

} // namespace MapperTest

namespace MapperTest {

// One raw property node: current value, meta string and meta-value, each
// left out when invalid.
inline QVariantMap rawProperty(const QVariant &value, const QVariant &meta = {}, const QVariant &metaValue = {})
{
    QVariantMap node;
    if (value.isValid())
        node.insert("value", value);
    QVariantMap branch;
    if (meta.isValid())
        branch.insert("meta", meta);
    if (metaValue.isValid())
        branch.insert("value", metaValue);
    if (!branch.isEmpty())
        node.insert("properties", branch);
    return node;
}

// A device data map with the given property nodes.
inline QVariantMap device(const QVariantMap &nodes)
{
    const QVariantMap section{{"children", nodes}};
    const QVariantMap root{{"children", QVariantMap{{"properties", section}}}};
    return {{"deviceData", root}};
}

} // namespace MapperTest
