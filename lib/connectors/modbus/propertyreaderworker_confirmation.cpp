// Whether a value read back from the device is the value a transaction wrote.
#include "propertyreaderworker.h"

#include "propertymetainformation.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace {

// The six octets of a hardware address in any letter case, with ":" or "-"
// between them; empty when the text is none.
QByteArray macOctets(const QString &text)
{
    static const QRegularExpression mac(QStringLiteral("^[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}$"));
    if (!mac.match(text).hasMatch())
        return {};
    return QByteArray::fromHex(text.toLatin1());
}

bool sameFloat(const QString &meta, const QVariant &written, const QVariant &read)
{
    bool writtenOk = false;
    bool readOk = false;
    // Converted as the write converted it: a single-precision float.
    const float expected = written.toFloat(&writtenOk);
    const float actual = read.toFloat(&readOk);
    if (!writtenOk || !readOk)
        return false;
    if (expected == actual)
        return true;
    if (!std::isfinite(expected) || !std::isfinite(actual))
        return false;
    // A device may keep a set point at the decimals it shows, rounding a half
    // step either way (0.45 is stored as 0.4499999 and may still become 0.5):
    // equal when at most half a step apart, give or take single-precision error.
    const double halfStep = 0.5 * std::pow(10.0, -PropertyMetaInformation(meta).precision());
    const double e = double(expected);
    const double a = double(actual);
    return std::abs(e - a) <= halfStep + 1e-6 * std::max(std::abs(e), std::abs(a));
}

} // namespace

bool PropertyReaderWorker::holdsWrittenValue(const QString &meta, const QVariant &written, const QVariant &read)
{
    if (!read.isValid())
        return false;
    const QChar type = meta.isEmpty() ? QChar() : meta.at(0);
    switch (type.toLatin1()) {
    case 'C':
    case 'F':
    case 'f':
        return sameFloat(meta, written, read);
    case 'E':
    case 'd':
    case 'p':
    case 't':
    case 'b':
    case 'x': {
        const std::optional<quint32> expected = rawValue(type, written);
        bool ok = false;
        const qlonglong actual = read.toLongLong(&ok);
        return expected && ok && qint32(*expected) == actual;
    }
    case 'T': {
        const std::optional<quint32> expected = rawValue(type, written);
        const QDateTime actual = read.toDateTime();
        return expected && actual.isValid() && qint32(*expected) == actual.toSecsSinceEpoch();
    }
    case 'I': {
        const std::optional<quint32> expected = rawValue(type, written);
        return expected && expected == rawValue(type, read);
    }
    case 'M': {
        const QByteArray expected = macOctets(written.toString());
        return !expected.isEmpty() && expected == macOctets(read.toString());
    }
    case 's':
        // A written "true" or "false" arrives here as a bool, its letter case lost.
        if (written.typeId() == QMetaType::Bool)
            return read.toString().compare(written.toString(), Qt::CaseInsensitive) == 0;
        return read.typeId() == QMetaType::QString && read.toString() == written.toString();
    default:
        return read == written;
    }
}
