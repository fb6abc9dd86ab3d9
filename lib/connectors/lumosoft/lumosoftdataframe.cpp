/*
 * Builds a frame from a JSON document in a fixed order: the object becomes a node tree,
 * "LumoDevice" frames get their reference and serial texts repaired, then the mapping table copies
 * values within that tree. The repair has to come first, as a mapping that reads the reference or
 * serial path would otherwise copy the unrepaired text. Frames restored through held() skip this
 * work because their tree is replaced after construction.
 */
#include "lumosoftdataframe.h"

#include "parametermappingsloader.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace {

const int kFrameMetaType = qRegisterMetaType<LumoSoftDataFrame>("LumoSoftDataFrame");

const QString kRefPath = QStringLiteral("DeviceData/Device/RefNo/value");
const QString kSerialPath = QStringLiteral("DeviceData/Device/SerNo/value");
// A firmware that wrote its version where the reference number belongs and
// "<reference> SN <serial>" where the serial belongs.
const QString kMisplacedVersionText = QStringLiteral("1.010.245 Aug 4 2021 15:41:19");
const QString kLumoDevicePrefix = QStringLiteral("4410");

// A path that leads nowhere gives an empty text, so callers can compare and match without testing
// the variant first.
QString textOf(const QVariant &value)
{
    return value.canConvert<QString>() ? value.toString() : QString();
}

} // namespace

// A document that is no object, such as an array, gives an empty tree. A textBytes of 0 counts as
// given; only a negative one is measured.
LumoSoftDataFrame::LumoSoftDataFrame(const QString &connectionName, const QJsonDocument &document,
                                     qsizetype textBytes)
    : m_connectionName(connectionName)
    , m_data(document.isObject() ? document.object().toVariantMap() : QVariantMap())
    , m_textBytes(textBytes >= 0 ? textBytes : document.toJson(QJsonDocument::Compact).size())
{
    Q_UNUSED(kFrameMetaType)
    if (dataFormat() == QLatin1String("LumoDevice"))
        repairLumoDeviceIdentity();
    applyMappingTable();
}

LumoSoftDataFrame LumoSoftDataFrame::held(const QString &connectionName, const QVariantMap &mapped,
                                          qsizetype textBytes)
{
    // The null document leaves the constructor nothing to repair or map. A negative textBytes
    // would be measured from that document and not from "mapped", so callers must pass the real
    // size.
    LumoSoftDataFrame frame(connectionName, QJsonDocument(), textBytes);
    frame.m_data = LumoSoftDataNode(mapped);
    return frame;
}

QString LumoSoftDataFrame::lumoDeviceReferencePrefix()
{
    return kLumoDevicePrefix;
}

void LumoSoftDataFrame::repairLumoDeviceIdentity()
{
    // "4410123456 SN A123456789" yields "4410123456" and "A123456789".
    static const QRegularExpression joinedWithSN(QStringLiteral("([^ ]+) SN ([^ ]+)"));
    // The same two parts without a separator: "4410123456A123456789" splits after the tenth digit,
    // before the letter.
    static const QRegularExpression joined(QStringLiteral("(%1\\d{6})([A-Z]\\d{9})").arg(kLumoDevicePrefix));

    if (textOf(m_data.value(kRefPath)) == kMisplacedVersionText) {
        const QRegularExpressionMatch match = joinedWithSN.match(textOf(m_data.value(kSerialPath)));
        if (match.hasMatch()) {
            m_data.setValue(kRefPath, match.captured(1));
            m_data.setValue(kSerialPath, match.captured(2));
        }
    }
    // Read again, as the step above may have changed it. When both texts are missing they are
    // equal but empty, the pattern fails and nothing is written.
    const QString serial = textOf(m_data.value(kSerialPath));
    if (serial == textOf(m_data.value(kRefPath))) {
        const QRegularExpressionMatch match = joined.match(serial);
        if (match.hasMatch()) {
            m_data.setValue(kRefPath, match.captured(1));
            m_data.setValue(kSerialPath, match.captured(2));
        }
    }
}

void LumoSoftDataFrame::applyMappingTable()
{
    const ParameterMappingsLoader loader;
    const QList<Mapping> items = loader.load(dataFormat(), dataVersion());
    for (const Mapping &item : items) {
        const QStringList sources = item.properties();
        if (sources.isEmpty())
            continue;
        // Only the first source counts, and a missing one leaves the target as it was. Items run
        // in list order on the same tree, so a later item can read what an earlier one wrote. A
        // key "info.sn" writes to "info/sn".
        const QVariant value = m_data.value(sources.first());
        if (value.isValid())
            m_data.setValue(QString(item.key()).replace(QLatin1Char('.'), QLatin1Char('/')), value);
    }
}

QString LumoSoftDataFrame::dataFormat() const
{
    return textOf(value(QStringLiteral("DataFormat")));
}

QString LumoSoftDataFrame::dataVersion() const
{
    return textOf(value(QStringLiteral("DataVersion")));
}

QString LumoSoftDataFrame::serial() const
{
    return textOf(value(QStringLiteral("info/sn/value")));
}
