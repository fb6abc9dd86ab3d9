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
    // The check character is the data's last character.
    if (!parsed.isEmpty() && !code.data().isEmpty()
        && parsed.value(QStringLiteral("checksum")).toString() != code.data().right(1))
        abort();
    return 0;
}
