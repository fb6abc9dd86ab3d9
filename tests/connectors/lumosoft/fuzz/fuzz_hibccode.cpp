// libFuzzer target for the HIBC code parser.
#include "hibccode.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const HibcCode code(text);
    const QVariantMap parsed = code.parse();
    if (!code.isValid()) {
        if (!code.labeler().isEmpty() || !code.itemCode().isEmpty() || !code.data().isEmpty())
            abort();
        return 0;
    }
    if (!text.startsWith(QLatin1Char('+')) || code.labeler().size() != 4 || code.itemCode().isEmpty()
        || code.itemCode().size() > 18)
        abort();
    static const QStringList keys{QStringLiteral("lot"), QStringLiteral("serial"), QStringLiteral("date"),
                                  QStringLiteral("dateformat"), QStringLiteral("checksum")};
    for (auto it = parsed.cbegin(); it != parsed.cend(); ++it) {
        if (!keys.contains(it.key()))
            abort();
    }
    // A serial needs the "+" qualifier; lot and serial never come together.
    if (parsed.contains(QStringLiteral("serial"))
        && (parsed.contains(QStringLiteral("lot")) || !code.data().contains(QLatin1Char('+'))))
        abort();
    // The check character ends the data (one code point, maybe two UTF-16 units).
    const QString checksum = parsed.value(QStringLiteral("checksum")).toString();
    if (!parsed.isEmpty() && !code.data().isEmpty()
        && (checksum.isEmpty() || checksum.size() > 2 || !code.data().endsWith(checksum)))
        abort();
    return 0;
}
