/*
 * Reads one property from the device and compares the answer with what its record already holds.
 * remoteValueMatches is the full chain: readRemote asks the master for the value at the record's
 * number, the validator may turn it down, and storedValueEquals compares the rest as text. Each
 * step reports failure as false and logs its reason, so a caller can't tell an unreachable device
 * from a differing value. The record is a copy, and setNumber changes just that copy.
 */
#include "property.h"

#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"

Property::Property(const QVariantMap &record, Validator validator)
    : m_record(record), m_validator(std::move(validator))
{
}

QString Property::name() const
{
    return m_record.value(PropertyRecord::Name).toString();
}

int Property::number() const
{
    return m_record.value(PropertyRecord::Number).toInt();
}

void Property::setNumber(int number)
{
    m_record.insert(PropertyRecord::Number, number);
}

bool Property::accepts(const QVariant &value) const
{
    return !m_validator || m_validator(value);
}

bool Property::readRemote(KalvoModbusTcpMaster *master, QVariant *value) const
{
    const QString masterName = master ? master->objectName() : QString();
    // Number 0 is what number() returns for a missing entry, so without this check an incomplete
    // record would read property 0 of the device.
    if (m_record.isEmpty() || !m_record.contains(PropertyRecord::Number)) {
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Remote read via %1 for %2(#?\?\?) failed, beause local property number is empty.")
                   .arg(masterName, Logger::quoted(name()));
        return false;
    }
    QVariant read;
    if (master) {
        bool error = false;
        read = master->readProperty(quint16(number()), QString(), &error);
    }
    // Success is judged by the value alone; the error flag filled by the master is not consulted.
    // Without a master, read stays invalid and ends in the failure branch too.
    if (read.isValid() && !read.isNull()) {
        qCDebug(lcPropertyReader).noquote() << QStringLiteral("Remote read via %1 for %2(#%3) yielded:")
                                                   .arg(masterName, Logger::quoted(name()), QString::number(number()))
                                            << read;
        if (value)
            *value = read;
        return true;
    }
    qCWarning(lcPropertyReader).noquote()
        << QStringLiteral("Remote read via %1 for %2(#%3) failed due to communication issue.")
               .arg(masterName, Logger::quoted(name()), QString::number(number()));
    return false;
}

bool Property::storedValueEquals(const QString &text) const
{
    // A missing value would turn into an empty text and then equal an empty reading, so it is
    // refused before the comparison.
    if (m_record.isEmpty() || !m_record.contains(PropertyRecord::Value)) {
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Stored value for property %1(#%2) differs from read value %3, because its empty.")
                   .arg(Logger::quoted(name()), QString::number(number()), Logger::quoted(text));
        return false;
    }
    const QString stored = m_record.value(PropertyRecord::Value).toString();
    // Exact comparison: "A17 " read from the device differs from a stored "A17". Callers that
    // tolerate padding have to trim for themselves.
    if (stored == text)
        return true;
    qCInfo(lcPropertyReader).noquote()
        << QStringLiteral("Stored value for property %1(#%2) differs from read value %3. Stored value is: %4")
               .arg(Logger::quoted(name()), QString::number(number()), Logger::quoted(text), Logger::quoted(stored));
    return false;
}

bool Property::remoteValueMatches(KalvoModbusTcpMaster *master) const
{
    const QString masterName = master ? master->objectName() : QString();
    QVariant read;
    if (readRemote(master, &read)) {
        // Validation comes before the comparison, so a rejected reading fails even when the record
        // stores the same text.
        if (accepts(read))
            return storedValueEquals(read.toString());
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Remote read via %1 for %2(#%3) yielded value that fails validation:")
                   .arg(masterName, Logger::quoted(name()), QString::number(number()))
            << read;
    }
    qCWarning(lcPropertyReader).noquote()
        << QStringLiteral("Remote read via %1 for %2(#%3) failed.")
               .arg(masterName, Logger::quoted(name()), QString::number(number()));
    return false;
}
