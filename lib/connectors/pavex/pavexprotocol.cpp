/*
 * Builds the text of protocol requests and turns answer datagrams into device information.
 * Requests start with an upper case letter, answers with a lower case one; properties travel as
 * key=value lines without escaping, so separate checks decide what may be sent. Both parsers
 * accept an answer only if the address it gives, or one vouched for by an earlier discovery
 * answer, equals the sender's. They return nothing for a rejected answer.
 */
#include "pavexprotocol.h"
#include "pavexlogging.h"

#include "networkhelper.h"

#include <QRegularExpression>
#include <QStringList>

Q_LOGGING_CATEGORY(lcPavex, "zvxcon.pavex")

namespace {
QString request(QChar kind, const QString &hardwareAddress, const QString &body)
{
    return QString(kind) + QLatin1Char(' ') + hardwareAddress + QLatin1Char(' ') + body;
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

// setAddress() also takes IPv6 text, hence the check of the protocol. A null address stands for
// anything that isn't IPv4.
QHostAddress parseIPv4(const QString &text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return {};
    return address;
}

// Bad datagrams are logged, but never at full length.
QString shown(const QString &text)
{
    constexpr int Limit = 200;
    if (text.size() <= Limit)
        return text;
    return text.left(Limit) + QStringLiteral("... (%1 characters)").arg(text.size());
}

// Some answers carry this text in place of a serial number, so it counts as empty.
bool isSnNotSet(const QString &sn)
{
    return sn.isEmpty() || sn.compare(QLatin1String("SN_not_set"), Qt::CaseInsensitive) == 0;
}
} // namespace

// Two properties give "a=1" and "b=2" joined by one line feed, with none at the end. Nothing is
// escaped; isSendableProperties() finds the texts that would break this form.
QString PavexProtocol::formatProperties(const StringMap &properties)
{
    QStringList lines;
    lines.reserve(properties.size());
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it)
        lines.append(it.key() + QLatin1Char('=') + it.value());
    return lines.join(QLatin1Char('\n'));
}

QString PavexProtocol::discoveryRequest(const QString &userIdentity)
{
    return QStringLiteral("D ") + userIdentity;
}

QString PavexProtocol::getRequest(const QString &hardwareAddress)
{
    return QStringLiteral("G ") + hardwareAddress;
}

QString PavexProtocol::putRequest(const QString &hardwareAddress, const QString &key, const QString &value)
{
    return putRequest(hardwareAddress, StringMap{{key, value}});
}

QString PavexProtocol::putRequest(const QString &hardwareAddress, const StringMap &properties)
{
    return request(QLatin1Char('P'), hardwareAddress, formatProperties(properties));
}

QString PavexProtocol::applyRequest(const QString &hardwareAddress, const QString &key, const QString &value)
{
    return applyRequest(hardwareAddress, StringMap{{key, value}});
}

QString PavexProtocol::applyRequest(const QString &hardwareAddress, const StringMap &properties)
{
    return request(QLatin1Char('A'), hardwareAddress, formatProperties(properties));
}

bool PavexProtocol::isSendableHardwareAddress(const QString &hardwareAddress)
{
    return !hardwareAddress.isEmpty() && NetworkHelper::isValidHardwareAddress(hardwareAddress);
}

// Stops at the first bad property and describes it in *reason, which may be null and is left
// untouched on success. An empty map passes.
bool PavexProtocol::isSendableProperties(const StringMap &properties, QString *reason)
{
    for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
        // The first '=' ends a key, so one inside it would shift part of the key into the value.
        if (it.key().isEmpty() || it.key().contains(QLatin1Char('=')) || it.key().contains(QLatin1Char(' '))
            || hasLineBreak(it.key())) {
            if (reason)
                *reason = QStringLiteral("invalid key '%1'").arg(it.key());
            return false;
        }
        // A line feed in a value would start another property: "x", a line feed and "dhcp=on"
        // would also set dhcp.
        if (hasLineBreak(it.value())) {
            if (reason)
                *reason = QStringLiteral("line break in the value of '%1'").arg(it.key());
            return false;
        }
    }
    return true;
}

// The three address keys need IPv4 text and dhcp needs a boolean word; for other keys just the
// characters that would break a key=value line are refused.
bool PavexProtocol::isValidNetworkSetting(const QString &key, const QString &value, QString *reason)
{
    const auto fail = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (key == QLatin1String("addr1") || key == QLatin1String("mask1") || key == QLatin1String("gateway")) {
        if (parseIPv4(value).isNull() || value.trimmed() != value)
            return fail(QStringLiteral("%1 is not an IPv4 address").arg(key));
        return true;
    }
    if (key == QLatin1String("dhcp")) {
        if (dhcpFlag(value).isEmpty())
            return fail(QStringLiteral("dhcp is not a boolean"));
        return true;
    }
    if (hasLineBreak(value) || value.contains(QLatin1Char('=')))
        return fail(QStringLiteral("%1 contains a line break or '='").arg(key));
    return true;
}

// Reduces the accepted spellings to "on" or "off", ignoring case and outer blanks: " TRUE " gives
// "on". An empty result means the value isn't a boolean.
QString PavexProtocol::dhcpFlag(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("true") || v == QLatin1String("1") || v == QLatin1String("on"))
        return QStringLiteral("on");
    if (v == QLatin1String("false") || v == QLatin1String("0") || v == QLatin1String("off"))
        return QStringLiteral("off");
    return {};
}

bool PavexProtocol::senderMatches(const QHostAddress &sender, const QString &reportedAddress)
{
    const QHostAddress reported = parseIPv4(reportedAddress);
    return !reported.isNull() && sender.isEqual(reported, QHostAddress::TolerantConversion);
}

PavexProtocol::AnswerKind PavexProtocol::answerKind(const QByteArray &datagram)
{
    if (datagram.isEmpty())
        return AnswerKind::Ignored;
    // Only lower case letters count, so requests heard on the same network, which begin with D, G,
    // P or A, are ignored.
    switch (datagram.at(0)) {
    case 'd':
        return AnswerKind::Discovery;
    case 'g':
        return AnswerKind::Get;
    default:
        return AnswerKind::Ignored;
    }
}

std::optional<PavexInformation> PavexProtocol::parseDiscoveryResponse(const QHostAddress &sender,
                                                                      const QByteArray &datagram)
{
    const QString text = QString::fromUtf8(datagram);
    if (!text.startsWith(QLatin1Char('d'), Qt::CaseInsensitive)) {
        qCWarning(lcPavex) << "Invalid use of this method, invalid packet type.";
        return std::nullopt;
    }
    const QStringList pieces = text.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
    if (pieces.size() < 2) {
        qCWarning(lcPavex) << "Invalid packet format" << shown(text);
        return std::nullopt;
    }
    // Skips the letter and the blank after it. In the plain form the hardware address ends at the
    // first tab and the IP address is the next piece.
    QString hardwareAddress = pieces.at(0).mid(2);
    QString ipAddress = pieces.at(1);
    if (hardwareAddress.contains(QLatin1Char(' '))) {
        const QStringList parts = hardwareAddress.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() != 2) {
            qCWarning(lcPavex) << "Invalid packet format" << shown(text) << "packet format not identified.";
            return std::nullopt;
        }
        hardwareAddress = parts.at(0);
        ipAddress = parts.at(1);
    }
    if (!NetworkHelper::isValidHardwareAddress(hardwareAddress)) {
        qCWarning(lcPavex) << "Invalid packet format" << shown(text) << "hardware address invalid"
                           << shown(hardwareAddress);
        return std::nullopt;
    }
    // A device that has no address yet is skipped without a warning, before the sender check would
    // log one.
    if (ipAddress == QLatin1String("0.0.0.0"))
        return std::nullopt;
    // Anyone on the segment can send; only the device itself may speak for its address.
    if (!senderMatches(sender, ipAddress)) {
        qCWarning(lcPavex) << "Invalid IP address in pavex discovery response from device. Device IP Address: "
                           << sender << "IP Address received pavex discovery response: " << shown(ipAddress)
                           << "- answer dropped";
        return std::nullopt;
    }
    PavexInformation info;
    // Only the hardware address is filled in; the remaining details come with a get answer.
    info.hardwareAddress = hardwareAddress;
    return info;
}

std::optional<PavexInformation> PavexProtocol::parseGetResponse(const QHostAddress &sender, const QByteArray &datagram,
                                                                const QHostAddress &discoveredFrom)
{
    const QString text = QString::fromUtf8(datagram);
    PavexInformation info;
    // The first 19 characters are the letter, a blank and the 17 of the hardware address; the
    // property lines follow.
    const QString hardwareAddress = text.left(19).right(17);
    const QStringList lines = text.mid(19).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList parts = line.trimmed().split(QLatin1Char('='), Qt::KeepEmptyParts);
        // A line needs exactly one '='. "location=" is kept with an empty value, while "a=b=c" and
        // lines without '=' are skipped.
        if (parts.size() == 2)
            info.additionalValues.insert(parts.at(0), parts.at(1));
    }

    QString addr1 = info.additionalValue(QStringLiteral("addr1"));
    // Without "addr1" the device's own discovery answer vouches for the sender.
    if (!info.additionalValues.contains(QStringLiteral("addr1")) && !discoveredFrom.isNull()
        && sender.isEqual(discoveredFrom, QHostAddress::TolerantConversion)) {
        bool isIPv4 = false;
        // Also unwraps an IPv4 address mapped into IPv6, so the stored text is in dotted form. An
        // addr1 that is present but empty gets no such substitute and fails the check below.
        const quint32 ip4 = sender.toIPv4Address(&isIPv4);
        if (isIPv4)
            addr1 = QHostAddress(ip4).toString();
    }
    if (!senderMatches(sender, addr1)) {
        qCWarning(lcPavex) << "Get response from" << sender << "for" << hardwareAddress << "reports address" << shown(addr1)
                           << "- answer dropped";
        return std::nullopt;
    }

    info.ipAddress = addr1;
    info.name = info.additionalValue(QStringLiteral("REF_Name"));
    info.ref = info.additionalValue(QStringLiteral("REF"));
    info.sn = info.additionalValue(QStringLiteral("DEV_SN"));
    info.description = info.additionalValue(QStringLiteral("location"));
    // The second serial number steps in when the first is missing or merely says that it isn't
    // set.
    if (isSnNotSet(info.sn))
        info.sn = info.additionalValue(QStringLiteral("PCB_SN"));

    if (info.name.isEmpty() || info.ref.isEmpty() || info.sn.isEmpty()) {
        // The last two words are reference and serial number, everything before them the name: "My
        // Box 840 123" gives "My Box", "840" and "123". Names may therefore contain blanks.
        static const QRegularExpression deviceIdPattern(QStringLiteral("^(.*[^ ]) +([^ ]+) +([^ ]+)$"));
        const QString deviceId = info.additionalValue(QStringLiteral("deviceid"));
        const QRegularExpressionMatch match = deviceIdPattern.match(deviceId);
        if (match.hasMatch()) {
            // Values that the answer gave under their own keys win; the device id only fills gaps.
            if (info.name.isEmpty())
                info.name = match.captured(1);
            if (info.ref.isEmpty())
                info.ref = match.captured(2);
            if (info.sn.isEmpty())
                info.sn = match.captured(3);
        } else if (!deviceId.isEmpty()) {
            // An absent or empty device id must not erase the reference number from "REF".
            info.ref = deviceId;
        }
    }
    info.hardwareAddress = hardwareAddress;
    return info;
}
