// libFuzzer target for the frame assembly of the imaging software's socket:
// the input is cut into lines as the connection cuts what it reads, and
// after every line the parser must agree with the frame expression matched
// against the whole buffer.
#include "lumosoftdatanode.h"
#include "lumosoftframeparser.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcLumoSoft, "zvxcon.LumoSoft")

namespace {
constexpr qsizetype kMaximum = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QRegularExpression frameForm(QRegularExpression::anchoredPattern(QStringLiteral("M;(\\d+);([\\S\\s]+);\\n")));
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return true;
    }();
    Q_UNUSED(quiet)

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    LumoSoftFrameParser parser(kMaximum);
    QByteArray shadow; // what the buffer must hold
    qsizetype start = 0;
    while (start < input.size()) {
        const qsizetype newline = input.indexOf('\n', start);
        const qsizetype end = newline < 0 ? input.size() : newline + 1;
        const QByteArray line = input.mid(start, end - start);
        start = end;
        const qsizetype nul = line.indexOf('\0');
        const QByteArray piece = nul < 0 ? line : line.left(nul);

        const auto outcome = parser.addLine(line);
        if (shadow.size() + piece.size() > kMaximum) {
            if (!outcome || outcome->kind != LumoSoftFrameParser::Outcome::Overflow || outcome->bytes != shadow)
                abort();
            shadow.clear();
            continue;
        }
        shadow.append(piece);
        // Only a buffer ending in ";\n" can match; the expression runs on
        // those alone, so that long inputs stay quick. Latin-1 keeps one
        // character per byte, so the expression sees the bytes.
        if (!shadow.endsWith(";\n")) {
            if (outcome || parser.size() != shadow.size())
                abort();
            continue;
        }
        const QRegularExpressionMatch match = frameForm.match(QString::fromLatin1(shadow));
        if (match.hasMatch() != outcome.has_value())
            abort();
        if (!outcome) {
            if (parser.size() != shadow.size())
                abort();
            continue;
        }
        if (outcome->bytes != shadow || outcome->json != match.captured(2).toLatin1()
            || outcome->announcedText != match.captured(1).toLatin1() || !parser.isEmpty())
            abort();
        shadow.clear();
        if (outcome->kind == LumoSoftFrameParser::Outcome::Frame) {
            if (outcome->announced != outcome->json.size() || outcome->document.isNull())
                abort();
            const LumoSoftDataNode node(outcome->document.object().toVariantMap());
            node.value(QStringLiteral("DataFormat"));
            node.value(QStringLiteral("info/sn/value"));
            LumoSoftDataNode copy = node;
            copy.setValue(QStringLiteral("info/sn"), QStringLiteral("x"));
            if (copy.value(QStringLiteral("INFO/SN")).toString() != QLatin1String("x"))
                abort();
            copy.toVariantMap();
        }
    }
    return 0;
}
