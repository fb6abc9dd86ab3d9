#pragma once

#include <QByteArray>
#include <QVariantMap>

// JSON text of variant maps, exactly as QJsonDocument writes and reads it,
// without its intermediate document. Device trees are read this way for
// every cached device at start-up and written at every flush; meta trees
// travel to the cloud as such text. What the direct path does not cover
// (other value types, escapes, text outside ASCII) goes through
// QJsonDocument, so the result never differs.
namespace JsonText {

// Compact JSON of the map, byte for byte what
// QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact)
// gives.
QByteArray compact(const QVariantMap &map);

// The object that json holds, as
// QJsonDocument::fromJson(json).object().toVariantMap() gives it. When json
// is not a JSON object, an empty map and false in *isObject.
QVariantMap object(const QByteArray &json, bool *isObject = nullptr);

} // namespace JsonText
