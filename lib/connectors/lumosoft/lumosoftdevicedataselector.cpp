/*
 * Fills the pieces of a device data tree, either with type names and properties or with values and
 * message rows. The two base classes answer what the formats share; the format classes add how an
 * item carries its properties and which message fields make up a row. Message lists normally go
 * through the base selectMessages(), which replaces an empty list by default rows and shortens a
 * long one before the format's convertMessages() sees it. Between calls only the static log
 * limiters keep state.
 */
#include "lumosoftdevicedataselector.h"
#include "lumosoftlogging.h"

#include "framewriter.h"
#include "logburst.h"
#include "logger.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString kType = QStringLiteral("type");
const QString kValue = QStringLiteral("value");
const QString kProperties = QStringLiteral("properties");

// Shared by the default rows and both converting formats, so their rows have the same keys. Of the
// headers the meta selector lists, these are the first four; the other four are not set here.
QVariantMap messageRow(const QVariant &code, const QString &level, const QVariant &text)
{
    return {{QStringLiteral("code"), code},
            {QStringLiteral("level"), level},
            {QStringLiteral("msg"), text},
            {QStringLiteral("confirmable"), false}};
}

// Looked up with the severity exactly as received: "warn" gives "Warning", while "WARN" is not
// found and falls to the caller's default.
const QHash<QString, QString> &severityLevels()
{
    static const QHash<QString, QString> levels{{QStringLiteral("err"), QStringLiteral("Error")},
                                                {QStringLiteral("warn"), QStringLiteral("Warning")},
                                                {QStringLiteral("notice"), QStringLiteral("Notice")},
                                                {QStringLiteral("info"), QStringLiteral("Info")}};
    return levels;
}

} // namespace

QString messageLevelName(int code)
{
    if (code == 0)
        return QStringLiteral("Info");
    // Both ends belong to the range: -10000 and -12999 are warnings, -9999 and -13000 are errors.
    if (code >= -12999 && code <= -10000)
        return QStringLiteral("Warning");
    return QStringLiteral("Error");
}

QVariantMap LumoSoftDeviceDataMetaSelector::propertiesOf(const LumoSoftDataNode &node)
{
    return LumoSoftDataNode::fromVariant(node.value(kProperties)).toVariantMap();
}

QVariantMap LumoSoftDeviceDataMetaSelector::selectRoot(const LumoSoftDataNode &) const
{
    return {{kType, QStringLiteral("DeviceData")}};
}

QVariantMap LumoSoftDeviceDataMetaSelector::selectGroup(const LumoSoftDataNode &) const
{
    return {{kType, QStringLiteral("GroupDeviceData")}};
}

QVariantMap LumoSoftDeviceDataMetaSelector::selectPropertyGroup(const LumoSoftDataNode &) const
{
    return {{kType, QStringLiteral("PropertyDeviceData")}};
}

// The columns do not depend on the messages, so an empty list gets the same headers as a full one.
QVariantMap LumoSoftDeviceDataMetaSelector::selectMessages(const QVariantList &) const
{
    const QStringList headers{QStringLiteral("code"), QStringLiteral("level"), QStringLiteral("msg"),
                              QStringLiteral("confirmable"), QStringLiteral("id"), QStringLiteral("tAdd"),
                              QStringLiteral("tConf"), QStringLiteral("tRem")};
    return {{kType, QStringLiteral("MessageDeviceData")}, {kProperties, QVariantMap{{QStringLiteral("headers"), headers}}}};
}

// An empty map adds no key of its own, so in the value tree the root and the groups consist of
// just the "children" the converter inserts.
QVariantMap LumoSoftDeviceDataValueSelector::selectRoot(const LumoSoftDataNode &) const
{
    return {};
}

// An object as value leaves as a plain map: device data hold no nodes.
QVariantMap LumoSoftDeviceDataValueSelector::selectValue(const LumoSoftDataNode &node) const
{
    // Without a "value" entry the variant is invalid, but the key is still present in the result.
    const QVariant value = node.value(kValue);
    return {{kValue, LumoSoftDataNode::holdsNode(value) ? QVariant(value.value<LumoSoftDataNode>().toVariantMap()) : value}};
}

// Values and properties look alike in the value tree; only the meta selectors tell them apart by
// type.
QVariantMap LumoSoftDeviceDataValueSelector::selectProperty(const LumoSoftDataNode &node) const
{
    return selectValue(node);
}

QVariantMap LumoSoftDeviceDataValueSelector::selectGroup(const LumoSoftDataNode &) const
{
    return {};
}

QVariantMap LumoSoftDeviceDataValueSelector::selectPropertyGroup(const LumoSoftDataNode &) const
{
    return {};
}

QVariantMap LumoSoftDeviceDataValueSelector::selectMessages(const QVariantList &messages) const
{
    if (messages.isEmpty())
        return defaultMessages();
    // The device's message table keeps the newest rows of a list and no
    // more: the older entries are not converted at all, so that a list of
    // many small entries costs what is kept, not what was sent.
    constexpr qsizetype kept = FrameWriter::DefaultMaxTableRows;
    if (messages.size() <= kept)
        return convertMessages(messages);
    // Static, as a limiter made anew in each call would have no earlier lines to count.
    static SharedLogBurst lines;
    if (lines.admit("long message list", lcLumoSoft()) && lcLumoSoft().isInfoEnabled()) {
        qCInfo(lcLumoSoft).noquote()
            << QStringLiteral("A message list of %1 entries: only its newest %2 are taken.").arg(messages.size()).arg(kept);
    }
    // The newest entries stand at the end of the list. With five more than "kept", mid(5) drops
    // the first five and leaves the order of the rest unchanged.
    return convertMessages(messages.mid(messages.size() - kept));
}

// Used in place of convertMessages() for an empty list, so the formats need no case for it. The
// codes are texts here.
QVariantMap LumoSoftDeviceDataValueSelector::defaultMessages()
{
    return {{kValue, QVariantList{messageRow(QStringLiteral("0x0"), QStringLiteral("Info"), QString()),
                                  messageRow(QStringLiteral("ZVX"), QStringLiteral("Info"),
                                             QStringLiteral("Everything's okay"))}}};
}

// The node is not read: properties it carries do not reach the meta tree in this format.
QVariantMap LumoSoftSoftwareFormatDataMetaSelector::selectValue(const LumoSoftDataNode &) const
{
    return {{kType, QStringLiteral("ValueDeviceData")}};
}

QVariantMap LumoSoftSoftwareFormatDataMetaSelector::selectProperty(const LumoSoftDataNode &) const
{
    return {{kType, QStringLiteral("PropertyDeviceData")}};
}

QVariantMap LumoSoftLumoScanFormatDataMetaSelector::selectValue(const LumoSoftDataNode &node) const
{
    QVariantMap properties = propertiesOf(node);
    // Inserted last, so it replaces a "type" among the node's own properties: {"type": "x",
    // "unit": "mm"} leaves as {"type": "ParameterValue", "unit": "mm"}.
    properties.insert(kType, QStringLiteral("ParameterValue"));
    return {{kType, QStringLiteral("ValueDeviceData")}, {kProperties, properties}};
}

// Here the node's properties pass unchanged, without the "ParameterValue" type that selectValue()
// adds.
QVariantMap LumoSoftLumoScanFormatDataMetaSelector::selectProperty(const LumoSoftDataNode &node) const
{
    return {{kType, QStringLiteral("PropertyDeviceData")}, {kProperties, propertiesOf(node)}};
}

QVariantMap LumoSoftSoftwareFormatDataValueSelector::convertMessages(const QVariantList &messages) const
{
    QVariantList rows;
    rows.reserve(messages.size());
    int invalid = 0;
    QVariantMap firstInvalid;
    for (const QVariant &element : messages) {
        // An element that is no object gives an empty map and counts as a message without a code.
        // The tree leaves list contents alone, so "Code" and "Text" must match in case.
        const QVariantMap message = element.toMap();
        const QVariant code = message.value(QStringLiteral("Code"));
        // A code of 0 is valid, as its text is "0"; a null or empty code is not.
        const bool valid = message.contains(QStringLiteral("Code")) && !code.toString().isEmpty();
        // The count rises for invalid messages only, and just the first of them is kept for the
        // log line.
        if (!valid && invalid++ == 0)
            firstInvalid = message;
        const QVariant rowCode = valid ? code : QVariant(QStringLiteral("1"));
        // The row keeps the code as received; only the level needs a number. -10500 gives
        // "Warning" and the substitute 1 gives "Error", while text that is no integer converts to
        // 0 and gives "Info".
        rows.append(messageRow(rowCode, messageLevelName(rowCode.toString().toInt()),
                               message.value(QStringLiteral("Text"), QString())));
    }
    // One line for the frame, built only when the limit lets it through: a
    // frame may carry hundreds of such messages, frame after frame.
    static SharedLogBurst lines;
    // The count is tested first, so lists without invalid messages do not ask the limiter at all.
    if (invalid > 0 && lines.admit("message without code", lcLumoSoft())) {
        qCWarning(lcLumoSoft).noquote()
            << QStringLiteral("%1 of %2 received scanner messages have an invalid message code; code 1 is used for "
                              "them. The first: %3")
                   .arg(invalid)
                   .arg(messages.size())
                   .arg(Logger::quoted(QJsonDocument(QJsonObject::fromVariantMap(firstInvalid))
                                           .toJson(QJsonDocument::Compact)));
    }
    return {{kValue, rows}};
}

QVariantMap LumoSoftLumoScanFormatDataValueSelector::convertMessages(const QVariantList &messages) const
{
    QVariantList rows;
    rows.reserve(messages.size());
    for (const QVariant &element : messages) {
        const QVariantMap message = element.toMap();
        // An unknown or missing severity counts as "Error", so it is not shown as less serious
        // than it may be.
        const QString level = severityLevels().value(message.value(QStringLiteral("Severity")).toString(),
                                                     QStringLiteral("Error"));
        QVariant text = message.value(QStringLiteral("Text"), QString());
        // Module "Cam" and text "Ready" give "Cam - Ready"; without a text, "Cam - " remains.
        // Passing both to one arg() call keeps a "%2" inside the module name from being replaced.
        if (message.contains(QStringLiteral("Module"))) {
            text = QStringLiteral("%1 - %2").arg(message.value(QStringLiteral("Module")).toString(),
                                                 message.value(QStringLiteral("Text")).toString());
        }
        // The signature is passed on as received; unlike in the software format, a missing one
        // gets no substitute code.
        rows.append(messageRow(message.value(QStringLiteral("Signature")), level, text));
    }
    return {{kValue, rows}};
}

// Without this override an empty list would bring the base class's default rows into the plate's
// data.
QVariantMap LumoSoftLumoPlateScanFormatDataValueSelector::selectMessages(const QVariantList &) const
{
    return {};
}

// Needed because the base declares it pure virtual; selectMessages() above does not call it.
QVariantMap LumoSoftLumoPlateScanFormatDataValueSelector::convertMessages(const QVariantList &) const
{
    return {};
}
