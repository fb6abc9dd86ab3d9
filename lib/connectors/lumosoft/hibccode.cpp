/*
 * Splits a HIBC bar code in two stages. The constructor matches the primary pattern once and keeps
 * the match, which the accessors and parse() read. parse() applies a second pattern to the
 * captured data, then branches on the number of leading "$" characters to find the date, the lot
 * or serial, and the check character. Dates stay text beside the name of their layout; nothing
 * checks that they are real dates.
 */
#include "hibccode.h"

#include <QRegularExpression>

namespace {

// The greedy itemCode gives back one digit for the unit: "+A99912345/" yields labeler "A999" and
// itemCode "1234".
const QRegularExpression primaryPattern(
    QStringLiteral("^\\+(?<labeler>\\w\\d\\d\\d)(?<itemCode>\\d{1,18})\\d\\/(?<data>.*)$"));

const QRegularExpression &secondaryPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?<qualityFlag>\\$*)(?<dataQualifier>\\+?)(?<data>.*)(?<checksum>.)$"));
    return pattern;
}

struct DateFormat
{
    // Its length is also the number of date characters to cut; empty means no date.
    QString format;
    // 1 skips the selecting digit; 0 keeps it, as in MMYY, where it is the month's first digit.
    int offset;
};

// Selected by the first character after "$$".
bool dateFormatOf(QChar first, DateFormat *result)
{
    switch (first.unicode()) {
    case '0':
    case '1':
        *result = {QStringLiteral("MMYY"), 0};
        return true;
    case '2':
        *result = {QStringLiteral("MMDDYY"), 1};
        return true;
    case '3':
        *result = {QStringLiteral("YYMMDD"), 1};
        return true;
    case '4':
        *result = {QStringLiteral("YYMMDDHH"), 1};
        return true;
    case '5':
        *result = {QStringLiteral("YYJJJ"), 1};
        return true;
    case '6':
        *result = {QStringLiteral("YYJJJHH"), 1};
        return true;
    case '7':
        *result = {QString(), 1};
        return true;
    default:
        return false;
    }
}

} // namespace

HibcCode::HibcCode(const QString &code)
    : m_code(code)
    , m_match(primaryPattern.match(code))
{
}

QVariantMap HibcCode::parse() const
{
    const QRegularExpressionMatch secondary = secondaryPattern().match(data());
    const QString flag = secondary.captured(QStringLiteral("qualityFlag"));
    const QString qualifier = secondary.captured(QStringLiteral("dataQualifier"));
    const QString d = secondary.captured(QStringLiteral("data"));
    const QString checksum = secondary.captured(QStringLiteral("checksum"));
    const QString key = qualifier == QLatin1String("+") ? QStringLiteral("serial") : QStringLiteral("lot");

    QVariantMap result;
    if (flag.isEmpty()) {
        if (!qualifier.isEmpty())
            return result;
        result.insert(QStringLiteral("date"), d.left(5));
        result.insert(QStringLiteral("dateformat"), QStringLiteral("YYJJJ"));
        if (d.size() > 5)
            result.insert(QStringLiteral("lot"), d.mid(5));
        result.insert(QStringLiteral("checksum"), checksum);
        return result;
    }
    if (flag == QLatin1String("$")) {
        result.insert(key, d);
        result.insert(QStringLiteral("checksum"), checksum);
        return result;
    }
    // The empty check must precede front(), which needs at least one character.
    if (flag != QLatin1String("$$") || d.isEmpty())
        return result;
    DateFormat format;
    if (!dateFormatOf(d.front(), &format))
        return result;
    const qsizetype length = format.format.size();
    if (!format.format.isEmpty()) {
        result.insert(QStringLiteral("dateformat"), format.format);
        result.insert(QStringLiteral("date"), d.mid(format.offset, length));
    }
    // For "$$52001510X3", d is "52001510X": the date is "20015", the lot "10X" and the checksum
    // "3".
    result.insert(key, d.mid(format.offset + length));
    result.insert(QStringLiteral("checksum"), checksum);
    return result;
}
