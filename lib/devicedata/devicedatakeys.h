/*
 * Holds the map keys and state texts as shared constants, so that code building a tree and code
 * searching it agree on the spelling. Being inline, each is one object across all source files
 * that include it.
 */
#pragma once

#include <QString>

// The device data vocabulary shared by everything that reads or writes tree maps.
namespace DeviceDataKeys {

// createNode() puts a node's child map under this key.
inline const QString Children = QStringLiteral("children");
inline const QString Config = QStringLiteral("config");
inline const QString Content = QStringLiteral("content");
// Serves createTree() twice, as the name of the root node and as the key of the root's content in
// values.
inline const QString DeviceDataRoot = QStringLiteral("deviceData");
inline const QString Id = QStringLiteral("id");
inline const QString Meta = QStringLiteral("meta");
inline const QString Properties = QStringLiteral("properties");
inline const QString State = QStringLiteral("state");
inline const QString Transaction = QStringLiteral("transaction");
inline const QString Type = QStringLiteral("type");
inline const QString UpdateTime = QStringLiteral("updateTime");
inline const QString Value = QStringLiteral("value");
inline const QString TsModTransaction = QStringLiteral("ts-mod-transaction");
inline const QString TsModValue = QStringLiteral("ts-mod-value");
inline const QString Default = QStringLiteral("default");
inline const QString Scope = QStringLiteral("scope");
inline const QString Flush = QStringLiteral("flush");
inline const QString Delta = QStringLiteral("delta");

// containsTransactionState() compares state texts exactly, so upper and lower case matter.
inline const QString StatePending = QStringLiteral("Pending");
inline const QString StateSuccess = QStringLiteral("Success");
inline const QString StateFailed = QStringLiteral("Failed");
inline const QString StateConfirmed = QStringLiteral("Confirmed");
inline const QString StateConfirmationFailed = QStringLiteral("ConfirmationFailed");

} // namespace DeviceDataKeys
