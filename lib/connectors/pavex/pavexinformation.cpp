/*
 * Implements the record of one device's answers: lookup of its free-form values, comparison, and
 * merging of a newer answer into an older record. Merging only adds or replaces, and it keeps the
 * free-form values within a fixed size while the named fields stay outside that count.
 */
#include "pavexinformation.h"

#include <QStringList>

// The default stands in only for a missing key; a key that is present with an empty value returns
// the empty text.
QString PavexInformation::additionalValue(const QString &key, const QString &defaultValue) const
{
    const auto it = additionalValues.constFind(key);
    return it == additionalValues.constEnd() ? defaultValue : it.value().toString();
}

bool PavexInformation::hasValidNetworkConfiguration() const
{
    return additionalValues.contains(QStringLiteral("addr1")) && additionalValues.contains(QStringLiteral("mask1"))
           && additionalValues.contains(QStringLiteral("gateway"));
}

bool PavexInformation::operator==(const PavexInformation &other) const
{
    // If only one side has the three keys, the comparison below fails on additionalValues, so such
    // a pair is never equal.
    if (hasValidNetworkConfiguration() && other.hasValidNetworkConfiguration())
        return ipAddress == other.ipAddress;
    // Without a network configuration a record is still equal to itself.
    return hardwareAddress == other.hardwareAddress && ipAddress == other.ipAddress && name == other.name
           && description == other.description && ref == other.ref && sn == other.sn
           && additionalValues == other.additionalValues;
}

bool PavexInformation::merge(const PavexInformation &other, int *refused)
{
    bool changed = false;
    const auto take = [&changed](QString &mine, const QString &theirs) {
        if (!theirs.isEmpty() && theirs != mine) {
            mine = theirs;
            changed = true;
        }
    };
    take(hardwareAddress, other.hardwareAddress);
    take(ipAddress, other.ipAddress);
    take(name, other.name);
    take(description, other.description);
    take(sn, other.sn);
    take(ref, other.ref);

    // Starts from the size already stored, so the limit covers the whole record and not just this
    // answer.
    qsizetype held = 0;
    for (auto it = additionalValues.constBegin(); it != additionalValues.constEnd(); ++it)
        held += it.key().size() + it.value().toString().size();
    int notTaken = 0;
    for (auto it = other.additionalValues.constBegin(); it != other.additionalValues.constEnd(); ++it) {
        const QString text = other.additionalValue(it.key(), QString());
        const auto mine = additionalValues.find(it.key());
        if (mine == additionalValues.end()) {
            // With 65530 characters held, a new key of 3 and a value of 4 would make 65537, over
            // the limit of 65536, and is skipped. held stays as it was, so a shorter pair later in
            // the loop can still fit.
            if (held + it.key().size() + text.size() > MaxAdditionalCharacters) {
                ++notTaken;
                continue;
            }
            held += it.key().size() + text.size();
            additionalValues.insert(it.key(), text);
            changed = true;
        } else if (!text.isEmpty() && mine.value() != QVariant(text)) {
            // Only the difference counts, since the key is already included: 1000 held and a value
            // going from 10 to 4 characters gives 994.
            const qsizetype grown = held + text.size() - mine.value().toString().size();
            if (grown > MaxAdditionalCharacters) {
                ++notTaken;
                continue;
            }
            held = grown;
            mine.value() = text;
            changed = true;
        }
    }
    if (refused)
        *refused = notTaken;
    return changed;
}

QString PavexInformation::toString() const
{
    // QVariantMap iterates in key order, so equal records print the same text.
    QStringList values;
    for (auto it = additionalValues.constBegin(); it != additionalValues.constEnd(); ++it)
        values.append(QStringLiteral("(%1=%2)").arg(it.key(), it.value().toString()));
    // One multi-argument arg() call: a "%1" inside a device's text stays as it is.
    return QStringLiteral("PavexInformation(hardwareAddress: '%1', ipAddress: '%2', name: '%3', description: '%4', "
                          "sn: '%5', ref: '%6', additionalValues: ('%7'))")
        .arg(hardwareAddress, ipAddress, name, description, sn, ref, values.join(QStringLiteral(", ")));
}
