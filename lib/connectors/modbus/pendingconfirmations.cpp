/*
 * Keeps the properties whose values are still to be confirmed after a write, each with the value
 * expected or an invalid QVariant when none is known. The constructor widens the given set: set
 * points bring their partner, and action properties bring the properties they may change.
 * Afterwards the caller asks for expected values, removes names that are settled and counts failed
 * reads. Names are looked up in the property list without regard to case, and the spelling found
 * there is the canonical one.
 */
#include "pendingconfirmations.h"

#include "propertyrecord.h"

PendingConfirmations::PendingConfirmations(const QVariantList &propertyList, const QVariantMap &expected)
    : m_propertyList(propertyList), m_expected(expected)
{
    // The conversion comes last and leaves the entries added by the first two steps alone, as
    // their invalid values give an empty text.
    addPartnersOfSetPoints();
    expandActionProperties();
    convertTruthTexts();
}

// Searches the list from the front on each call and returns the first match. An unknown name gives
// an empty map, from which canonicalName() makes an empty string and isHandler() makes false.
QVariantMap PendingConfirmations::record(const QString &name) const
{
    for (const QVariant &element : m_propertyList) {
        const QVariantMap candidate = element.toMap();
        if (candidate.value(PropertyRecord::Name).toString().compare(name, Qt::CaseInsensitive) == 0)
            return candidate;
    }
    return {};
}

bool PendingConfirmations::hasRecord(const QString &name) const
{
    return !record(name).isEmpty();
}

QString PendingConfirmations::canonicalName(const QString &name) const
{
    return record(name).value(PropertyRecord::Name).toString();
}

bool PendingConfirmations::isHandler(const QString &name) const
{
    return record(name).value(PropertyRecord::Type).toString() == QLatin1String("handler");
}

bool PendingConfirmations::contains(const QString &name) const
{
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QVariant PendingConfirmations::expectedValue(const QString &name) const
{
    return contains(name) ? m_expected.value(name) : QVariant();
}

void PendingConfirmations::remove(const QString &name)
{
    const QString canonical = canonicalName(name);
    m_expected.remove(canonical);
    m_failedReads.remove(canonical);
}

bool PendingConfirmations::countFailedRead(const QString &name)
{
    // A name without an entry starts at 0, so its first failure counts as 1 and the result is true
    // from failure number MaxFailedReads on. remove() drops the count.
    return ++m_failedReads[canonicalName(name)] >= MaxFailedReads;
}

void PendingConfirmations::addPartnersOfSetPoints()
{
    // A copy of the keys, because the loop inserts into the map.
    const QStringList names = m_expected.keys();
    for (const QString &name : names) {
        // For Temp_SetH this is SetH, and the partner is Temp_SetL. Without an underscore
        // lastIndexOf() gives -1, so the whole name is the suffix.
        const QString suffix = name.mid(name.lastIndexOf(QLatin1Char('_')) + 1);
        QString partnerSuffix;
        if (suffix == QLatin1String("SetH"))
            partnerSuffix = QStringLiteral("SetL");
        else if (suffix == QLatin1String("SetL"))
            partnerSuffix = QStringLiteral("SetH");
        else
            continue;
        const QString partner = QString(name).replace(suffix, partnerSuffix);
        if (!contains(partner) && hasRecord(partner))
            m_expected.insert(canonicalName(partner), QVariant());
    }
}

void PendingConfirmations::expandActionProperties()
{
    const QStringList names = m_expected.keys();
    bool otherActionSeen = false;
    for (const QString &name : names) {
        if (!isHandler(name))
            continue;
        if (name == QLatin1String("Alarm_Action")) {
            // The alarm action is known to concern these four, so it does not cause the full read
            // below. Names without a record are skipped.
            for (const char *member : {"Alarm", "Alarm_Signature", "Alarm_Msg", "Alarm_Id"}) {
                const QString canonical = canonicalName(QLatin1String(member));
                if (!canonical.isEmpty())
                    m_expected.insert(canonical, QVariant());
            }
        } else if (name.compare(QLatin1String("PwrButton"), Qt::CaseInsensitive) == 0) {
            m_expected.remove(name);
            m_expected.insert(canonicalName(name), QVariant());
            if (hasRecord(QStringLiteral("PwrButton_State")))
                m_expected.insert(canonicalName(QStringLiteral("PwrButton_State")), QVariant());
        } else {
            // Removing first avoids a second entry when the given spelling differs from the
            // canonical one. The value that was written is dropped, so none is expected for the
            // action itself.
            m_expected.remove(name);
            m_expected.insert(canonicalName(name), QVariant());
            otherActionSeen = true;
        }
    }
    if (!otherActionSeen)
        return;
    // An action of unknown effect: every property is read again.
    for (const QVariant &element : std::as_const(m_propertyList)) {
        const QString name = element.toMap().value(PropertyRecord::Name).toString();
        // Properties that are already expected keep their value.
        if (!m_expected.contains(name))
            m_expected.insert(name, QVariant());
    }
}

void PendingConfirmations::convertTruthTexts()
{
    for (auto it = m_expected.begin(); it != m_expected.end(); ++it) {
        // The text TRUE becomes the boolean true, while 1 or yes stays as it is.
        const QString text = it.value().toString();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            it.value() = true;
        else if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            it.value() = false;
    }
}
