#pragma once

#include "alarmmapper.h"

class AlarmMapperPrivate : public QObject
{
    Q_OBJECT

public:
    explicit AlarmMapperPrivate(AlarmMapper *q);

    static bool holdsAlarm(const QVariantMap &properties);
    // {"value": {"code", "level", "confirmable", "msg", "alarm_id"}}
    static QVariantMap alarmOf(const QVariantMap &properties);
    static QString levelName(int level);

    // What the previous read with an alarm showed.
    QVariantMap lastAlarm;
    AlarmMapper *q;
};
