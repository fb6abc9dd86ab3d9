#pragma once

#include "logburst.h"
#include "pavexmanager.h"
#include "pavexprotocol.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <list>

class PavexPeer;
class PavexConnectionScheduler;

class PavexManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit PavexManagerPrivate(PavexManager *q);

    struct ResponseDeadline
    {
        QDateTime until;
        quint64 discoveryRound = 0;
    };

    struct PendingConfirmation
    {
        QPointer<QObject> origin;
        QString hardwareAddress;
        StringMap expected;
        QTimer *timer = nullptr;
    };

    static bool showsRequestedValues(const PavexInformation &information, const StringMap &expected);
    void confirmPending(const PavexInformation &information);
    void failPending(QTimer *timer);

    QMap<QString, PavexInformation> devices;
    QMap<QString, ResponseDeadline> responseDeadlines;
    qint64 repeatFilterLength = 0;
    const QString defaultHardwareAddress = QStringLiteral("02:4B:6D:00:02:00");
    PavexManager *q;
    PavexPeer *peer;
    PavexConnectionScheduler *scheduler;
    // Counts the discovery requests that went out; two answers of one address
    // to the same request mean two devices share it.
    quint64 discoveryRound = 0;
    std::list<PendingConfirmation> pending;
    int confirmationTimeoutMs = 60000;
    bool confirmationTimeoutFixed = false;
    // Anyone on the segment can answer with ever new serials.
    LogBurst answerLines;
    // Injectable for tests; UTC.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

    void setConfirmationTimeout(int ms)
    {
        confirmationTimeoutMs = ms;
        confirmationTimeoutFixed = true;
    }

public Q_SLOTS:
    void onDiscovered(PavexInformation information);
    void onGet(PavexInformation information);
};
