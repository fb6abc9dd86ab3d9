/*
 * Converts a notice to one line of JSON for a socket, back again, and into text for the log.
 * Reading never fails outright: whatever cannot be understood falls back to defaults.
 */
#include "zvxnotice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>

namespace {
const int kNoticeMetaTypeId = qRegisterMetaType<ZVXNotice>("ZVXNotice");
}

ZVXNotice::ZVXNotice(NoticeType type, const QVariantMap &data)
    : type(type)
    , data(data)
{
}

QByteArray ZVXNotice::toByteArray() const
{
    // Compact JSON escapes line feeds inside strings, so the one appended is the only one and can
    // end the message.
    const QVariantMap map{{QStringLiteral("type"), static_cast<int>(type)}, {QStringLiteral("data"), data}};
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact) + '\n';
}

ZVXNotice ZVXNotice::fromByteArray(QByteArray line)
{
    const QVariantMap map = QJsonDocument::fromJson(line).object().toVariantMap();
    bool ok = false;
    const int type = map.value(QStringLiteral("type")).toInt(&ok);
    // The fallback concerns the type alone: a line with a data object but no numeric type gives
    // INVALID with that data.
    return ZVXNotice(static_cast<NoticeType>(ok ? type : 0), map.value(QStringLiteral("data")).toMap());
}

QString ZVXNotice::debugText() const
{
    const char *key = QMetaEnum::fromType<NoticeType>().valueToKey(type);
    // The login sequence's "challenge" is the PKCE code verifier: log lines
    // show only its length.
    QVariantMap shown = data;
    // Works on the copy; the notice keeps the real value.
    const auto secret = shown.find(QStringLiteral("challenge"));
    if (secret != shown.end())
        *secret = QStringLiteral("(%1 characters)").arg(secret->toString().size());
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(shown)).toJson(QJsonDocument::Compact);
    return QStringLiteral("%1:%2").arg(QLatin1String(key ? key : ""), QString::fromUtf8(json));
}

QDebug operator<<(QDebug debug, const ZVXNotice &notice)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << notice.debugText();
    return debug;
}
