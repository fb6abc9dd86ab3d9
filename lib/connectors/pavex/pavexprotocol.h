#pragma once

#include "pavexinformation.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <optional>

// Settings to put or apply, sent in ascending key order.
using StringMap = QMap<QString, QString>;
Q_DECLARE_METATYPE(StringMap)

// Text of the Pavex requests and reading of the answers. Free of sockets so
// that the parser can be tested and fuzzed on its own.
namespace PavexProtocol {

constexpr quint16 DefaultRequestPort = 45123;
constexpr quint16 DefaultResponsePort = 45124;

QString formatProperties(const StringMap &properties);

QString discoveryRequest(const QString &userIdentity);
QString getRequest(const QString &hardwareAddress);
QString putRequest(const QString &hardwareAddress, const QString &key, const QString &value);
QString putRequest(const QString &hardwareAddress, const StringMap &properties);
QString applyRequest(const QString &hardwareAddress, const QString &key, const QString &value);
QString applyRequest(const QString &hardwareAddress, const StringMap &properties);

// A hardware address that can go into a request: valid and free of blanks.
bool isSendableHardwareAddress(const QString &hardwareAddress);
// Keys and values cannot carry a line break (a new setting) and keys no "=".
bool isSendableProperties(const StringMap &properties, QString *reason = nullptr);
// The checks for the network settings a connector asks to apply: IPv4
// addresses for "addr1", "mask1" and "gateway", free text for "location".
bool isValidNetworkSetting(const QString &key, const QString &value, QString *reason = nullptr);
// "true"/"1"/"on" -> "on", "false"/"0"/"off" -> "off" (any letter case); empty otherwise.
QString dhcpFlag(const QString &value);

// Whether the sender of an answer is the IPv4 address that the answer reports.
bool senderMatches(const QHostAddress &sender, const QString &reportedAddress);

enum class AnswerKind { Ignored, Discovery, Get };
// By the first byte: "d" discovery, "g" get, anything else (or nothing) ignored.
AnswerKind answerKind(const QByteArray &datagram);

// A discovery answer: the record holds only the hardware address. Malformed
// answers and answers from another address than the one they report are
// logged and give nothing.
std::optional<PavexInformation> parseDiscoveryResponse(const QHostAddress &sender, const QByteArray &datagram);
// A get answer: every key of the body plus the identity fields. Answers not
// sent from the address in their "addr1" are logged and give nothing; one
// without "addr1" is taken when it comes from discoveredFrom, the address
// the device's discovery answer came from (which then is its address).
std::optional<PavexInformation> parseGetResponse(const QHostAddress &sender, const QByteArray &datagram,
                                                 const QHostAddress &discoveredFrom = QHostAddress());

} // namespace PavexProtocol
