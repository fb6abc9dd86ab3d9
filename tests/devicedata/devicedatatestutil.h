#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace DeviceDataTest {

inline QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// Compact JSON with sorted keys, so that two maps compare and print alike.
inline QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

inline QByteArray compact(const char *text)
{
    return compact(json(text));
}

} // namespace DeviceDataTest
