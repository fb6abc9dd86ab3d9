// Writing single property values and taking the confirmations of a transaction.
#include "propertyreaderworker.h"

#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "pendingconfirmations.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"

#include <QHostAddress>
#include <QtEndian>

#include <cstring>

namespace {

// A missing key or a value that is no map yields an empty map, so nested calls can walk a partial
// tree without checks.
QVariantMap childMap(const QVariantMap &map, const QString &key)
{
    return map.value(key).toMap();
}
} // namespace

// Produces the 32 bits that writeProperty sends as two registers. The result is nullopt if the
// value cannot be converted for its type letter or the letter has no case here.
std::optional<quint32> PropertyReaderWorker::rawValue(QChar typeLetter, const QVariant &value)
{
    bool ok = false;
    switch (typeLetter.toLatin1()) {
    case 'C':
    case 'F':
    case 'f': {
        const float f = value.toFloat(&ok);
        if (!ok)
            return std::nullopt;
        quint32 raw;
        // Copies the bit pattern instead of converting the number: 1.0 becomes 0x3F800000, not 1.
        std::memcpy(&raw, &f, sizeof raw);
        return raw;
    }
    case 'E':
    case 'd':
    case 'p':
    case 't': {
        const int number = value.toInt(&ok);
        // A negative number keeps its two's complement bits, so -1 gives 0xFFFFFFFF. The words
        // true and false are tried only after the number conversion has failed.
        if (ok)
            return quint32(number);
        const QString text = value.toString();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return 1u;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return 0u;
        return std::nullopt;
    }
    case 'I': {
        // The first octet goes to the lowest byte.
        QHostAddress address;
        if (!address.setAddress(value.toString()) || address.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        // Octets 1, 2, 3, 4 come out of toIPv4Address() as 0x01020304 and are returned as
        // 0x04030201.
        return qbswap(address.toIPv4Address());
    }
    case 'T':
    case 'u': {
        const qulonglong number = value.toULongLong(&ok);
        return ok ? std::optional<quint32>(quint32(number)) : std::nullopt;
    }
    case 'b':
        // Has no failure case: QVariant::toBool() takes a string as false if it is empty, 0 or
        // false, and as true otherwise.
        return value.toBool() ? 1u : 0u;
    case 'c':
    case 'x': {
        const QString text = value.toString();
        if (text.isEmpty())
            return std::nullopt;
        // Only the first character counts, and of it only the low byte: the text AB gives 0x41.
        return quint32(text.at(0).unicode() & 0xFF);
    }
    default:
        return std::nullopt;
    }
}

// Picks the transactions whose state matches exactly, keyed by property name. The values are
// returned as strings, so rawValue has to parse numbers and truth words from text.
QVariantMap PropertyReaderWorker::transactionValues(const QVariantMap &tree, const QString &state)
{
    const QVariantMap nodes = childMap(childMap(childMap(childMap(tree, QStringLiteral("deviceData")),
                                                        QStringLiteral("children")),
                                               QStringLiteral("properties")),
                                      QStringLiteral("children"));
    QVariantMap values;
    for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
        const QVariantMap transaction = it.value().toMap().value(QStringLiteral("transaction")).toMap();
        if (transaction.value(QStringLiteral("state")).toString() == state)
            values.insert(it.key(), transaction.value(QStringLiteral("value")).toString());
    }
    return values;
}

// Replaces the whole set of expectations; those still open from an earlier call are dropped. The
// values of transactions in state Success are what updateProperties then checks against the
// device.
void PropertyReaderWorker::readTransaction(const QVariantMap &tree)
{
    pendingConfirmations =
        std::make_unique<PendingConfirmations>(propertyList(), transactionValues(tree, QStringLiteral("Success")));
}

bool PropertyReaderWorker::writeProperty(const QString &propertyName, const QVariant &value)
{
    QVariantMap record;
    // Takes the first record with this exact name, a meta and a number. The non-empty meta is what
    // allows meta.at(0) below.
    for (const QVariantMap &candidate : std::as_const(properties)) {
        if (candidate.value(PropertyRecord::Name).toString() == propertyName
            && !candidate.value(PropertyRecord::Meta).toString().isEmpty()
            && candidate.contains(PropertyRecord::Number)) {
            record = candidate;
            break;
        }
    }
    if (record.isEmpty())
        return false;

    const QString meta = record.value(PropertyRecord::Meta).toString();
    // The type letter comes first in the meta, followed by up to four access characters. For drw
    // the type is d and the access rw; a w or x there permits writing.
    const QString access = meta.mid(1, 4);
    if (!access.contains(QLatin1Char('w')) && !access.contains(QLatin1Char('x'))) {
        qCWarning(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Cannot write property %1 due to missing permissions. Meta is: %2")
                   .arg(Logger::quoted(propertyName), Logger::quoted(meta));
        return false;
    }

    const quint16 number = quint16(record.value(PropertyRecord::Number).toUInt());
    const QChar type = meta.at(0);
    const char letter = type.toLatin1();
    if ((letter == 'c' || letter == 'x') && value.toString().isEmpty()) {
        qCWarning(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Cannot write property %1, because value for property of type 'c' cannot be "
                              "converted to char.")
                   .arg(Logger::quoted(propertyName));
        return false;
    }
    static const QByteArray numericLetters("CFfEdptITubcx");
    if (letter != 's' && !numericLetters.contains(letter)) {
        qCWarning(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Cannot write property %1, because value for property type '%2' is not write enabled.")
                   .arg(Logger::quoted(propertyName), Logger::quoted(QString(type)));
    }
    const std::optional<quint32> converted = rawValue(type, value);
    const quint32 raw = converted.value_or(0);

    bool failed = false;
    // Strings must branch off before the check of converted, since rawValue has no case for s and
    // returns nullopt.
    if (meta.startsWith(QLatin1Char('s'))) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Write property %1(#%2; type s) with string value: %3")
                   .arg(Logger::quoted(propertyName), QString::number(number), Logger::quoted(value.toString()));
        master->writePropertyString(number, value.toString(), &failed);
        return !failed;
    }
    if (!converted) {
        qCInfo(lcPropertyReader).noquote()
            << logPrefix()
            << QStringLiteral("Cannot write property %1, because value conversion for property type '%2' failed.")
                   .arg(Logger::quoted(propertyName), Logger::quoted(QString(type)));
        return false;
    }
    qCInfo(lcPropertyReader).noquote()
        << logPrefix()
        << QStringLiteral("Write property %1(#%2; type: %3) with numerical value: %4 | Hex: %5 | Bin: %6")
               .arg(Logger::quoted(propertyName), QString::number(number), Logger::quoted(QString(type)),
                    Logger::quoted(value.toString()),
                    QString::number(qint32(raw), 16), QString::number(qint32(raw), 2));
    // A numeric property occupies two 16-bit registers starting at twice its number, low word
    // first. Number 10 with raw 0x3F800000 sends 0x0000 to register 20 and 0x3F80 to register 21.
    master->writeMultipleRegisters(quint16(number * 2), {quint16(raw & 0xFFFF), quint16(raw >> 16)}, &failed);
    return !failed;
}
