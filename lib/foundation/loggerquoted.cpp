// Quoting of outside text for log lines, on its own so that code built
// without the logger (the parsers' fuzz harnesses) can use it too.
#include "logger.h"

namespace {

QString escapedPrefix(const QString &text, int maxLength)
{
    QString out;
    const int shown = qMin<qsizetype>(text.size(), qMax(0, maxLength));
    out.reserve(shown + 32);
    for (int i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > shown)
        out += QStringLiteral("...(%1 more characters)").arg(text.size() - shown);
    return out;
}

} // namespace

QString Logger::quoted(const QByteArray &payload, int maxLength)
{
    // Only the part shown is decoded: a huge payload costs nothing extra.
    const qsizetype take = qMin<qsizetype>(payload.size(), qsizetype(qMax(0, maxLength)) * 4);
    const QString text = QString::fromUtf8(payload.constData(), take);
    if (payload.size() <= take && text.size() <= maxLength)
        return escapedPrefix(text, maxLength);
    return escapedPrefix(text.left(maxLength), maxLength)
           + QStringLiteral("...(%1 bytes in all)").arg(payload.size());
}

QString Logger::quoted(const QString &payload, int maxLength)
{
    return escapedPrefix(payload, maxLength);
}
