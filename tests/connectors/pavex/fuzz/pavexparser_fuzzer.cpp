// Feeds arbitrary datagrams to the Pavex answer parser, as a device (or
// anyone else on the segment) could send them.
#include "pavexprotocol.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every malformed answer logs a warning; keep the run fast and quiet.
    QLoggingCategory::setFilterRules(QStringLiteral("zvxcon.pavex.warning=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // The first input byte picks the sender so that matching and foreign senders are both explored.
    static const QHostAddress senders[] = {QHostAddress(QStringLiteral("192.0.2.2")),
                                           QHostAddress(QStringLiteral("::ffff:192.0.2.2")),
                                           QHostAddress(QStringLiteral("10.0.0.1")), QHostAddress()};
    const QHostAddress &sender = senders[size ? data[size - 1] % 4 : 0];
    switch (PavexProtocol::answerKind(datagram)) {
    case PavexProtocol::AnswerKind::Discovery:
        if (const auto info = PavexProtocol::parseDiscoveryResponse(sender, datagram))
            (void)info->toString();
        break;
    case PavexProtocol::AnswerKind::Get:
        if (auto info = PavexProtocol::parseGetResponse(sender, datagram)) {
            PavexInformation merged;
            merged.merge(*info);
            (void)(merged == *info);
            (void)merged.toString();
        }
        break;
    case PavexProtocol::AnswerKind::Ignored:
        break;
    }
    return 0;
}
