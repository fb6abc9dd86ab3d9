#pragma once

#include <QString>

// Keys of a Modbus property record, the QVariantMap that describes one device
// property in the reader, the connector and the raw data formatter.
namespace PropertyRecord {

inline const QString Number = QStringLiteral("number");
inline const QString Name = QStringLiteral("name");
inline const QString Type = QStringLiteral("type");
inline const QString Meta = QStringLiteral("meta");
inline const QString Value = QStringLiteral("value");
inline const QString NextRead = QStringLiteral("next_read");

} // namespace PropertyRecord
