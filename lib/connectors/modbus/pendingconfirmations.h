#pragma once

#include <QHash>
#include <QVariantList>
#include <QVariantMap>

// Values that a write transaction put on the device and that the next update
// cycles confirm by reading them back. An invalid expected value asks for a
// read without comparison.
class PendingConfirmations
{
public:
    // Reads of an awaited property that may fail before it counts as failed.
    static constexpr int MaxFailedReads = 3;

    PendingConfirmations() = default;
    // propertyList: the property records in key order; expected: name -> value.
    PendingConfirmations(const QVariantList &propertyList, const QVariantMap &expected);

    bool isEmpty() const { return m_expected.isEmpty(); }
    const QVariantMap &expectedValues() const { return m_expected; }
    // Whether an entry exists for name, compared without regard to case.
    bool contains(const QString &name) const;
    // The entry stored under exactly this name; invalid otherwise.
    QVariant expectedValue(const QString &name) const;
    // Removes the entry stored under the name's canonical spelling.
    void remove(const QString &name);
    // Notes one failed read; true once the property has failed MaxFailedReads times.
    bool countFailedRead(const QString &name);

private:
    QVariantMap record(const QString &name) const;
    bool hasRecord(const QString &name) const;
    QString canonicalName(const QString &name) const;
    bool isHandler(const QString &name) const;

    void addPartnersOfSetPoints();
    void expandActionProperties();
    void convertTruthTexts();

    QVariantList m_propertyList;
    QVariantMap m_expected;
    QHash<QString, int> m_failedReads;
};
