#pragma once

#include <QByteArray>
#include <QDebug>
#include <QMetaType>
#include <QObject>
#include <QVariantMap>

// The message of the local sockets between the programs: a type and a data
// map, written as one line of compact JSON.
class ZVXNotice
{
    Q_GADGET
public:
    enum NoticeType : int {
        INVALID = 0,
        REQUEST_REFRESH_TOKEN = 1,
        REQUEST_SHUTDOWN = 2,
        REQUEST_SIGNOUT = 3,
        REQUEST_STATE = 4,
        PROVIDE_REFRESH_TOKEN = 5,
        PROVIDE_STATE = 6,
        INIT_LOGIN_SEQUENCE = 7,
        CONFIRM_INIT_LOGN_SEQUENCE = 8,
        REQUEST_WORST_THINGSTATE = 9,
        PROVIDE_WORST_THINGSTATE = 10,
    };
    Q_ENUM(NoticeType)

    ZVXNotice(NoticeType type = INVALID, const QVariantMap &data = {});

    NoticeType type;
    QVariantMap data;

    // {"data":{...},"type":N} and a line feed.
    QByteArray toByteArray() const;
    // Text that is not a notice reads as INVALID with an empty map; an
    // integer type without a name stays as it is.
    static ZVXNotice fromByteArray(QByteArray line);

    // "KEY:{compact data}", the key empty for a type without a name; a
    // "challenge" (the PKCE code verifier) shows as its length only.
    QString debugText() const;
};

Q_DECLARE_METATYPE(ZVXNotice)

QDebug operator<<(QDebug debug, const ZVXNotice &notice);
