// libFuzzer target for the SSDP datagram parser.
#include "ssdpmessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    SsdpMessage message(nullptr, text, QStringLiteral("192.0.2.9"), 1900, QStringLiteral("zvx0"));
    if (message.isValid()) {
        if (message.type() == SsdpMessage::Invalid)
            abort();
        // Every header line that parsed must be readable by any case of its name.
        for (const char *name : {"ST", "nt", "Usn", "LOCATION", "DATE", "NTS"}) {
            const QString value = message.header(QLatin1String(name));
            if (value != value.trimmed())
                abort();
        }
    } else if (message.type() == SsdpMessage::Invalid && text.trimmed().startsWith(QLatin1String("NOTIFY * HTTP/1.1"), Qt::CaseInsensitive)) {
        abort();
    }
    return 0;
}
