#pragma once

#include <QRegularExpressionMatch>
#include <QString>
#include <QVariantMap>

// A bar code text in the HIBC supplier labelling form:
// "+" labeler(4) product(1-18 digits) unit(1 digit) "/" secondary data,
// the secondary data ending in the check character (returned, not verified).
class HibcCode
{
public:
    explicit HibcCode(const QString &code);

    bool isValid() const { return m_match.hasMatch(); }
    QString code() const { return m_code; }
    QString labeler() const { return m_match.captured(QStringLiteral("labeler")); }
    QString itemCode() const { return m_match.captured(QStringLiteral("itemCode")); }
    QString data() const { return m_match.captured(QStringLiteral("data")); }

    // The secondary data: some of "lot" or "serial", "date", "dateformat"
    // and "checksum"; empty when the data has no form known here.
    QVariantMap parse() const;

private:
    QString m_code;
    QRegularExpressionMatch m_match;
};
