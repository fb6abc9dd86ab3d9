#pragma once

#include "logburst.h"
#include "pavexmanager.h"
#include "pavexprotocol.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <list>
#include <map>

class PavexPeer;
class PavexConnectionScheduler;

class PavexManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit PavexManagerPrivate(PavexManager *q);

    // Any host on the segment can answer with ever new serials and hardware
    // addresses, so records and deadlines are capped. A site holds at most
    // DiscoveryAdmission's device cap (200 unless set otherwise): 1024 leaves
    // room for a raised cap and for devices the registry refused, while a
    // real device's record is a few hundred bytes. A deadline lives for one
    // repeat window only, so the cap binds only while a flood goes on.
    static constexpr int MaxRecords = 1024;
    // A second device behind one hardware address answers at every
    // discovery round, an outsider at every datagram: multipleLegaciesDetected
    // goes out at most once per this interval.
    static constexpr qint64 MultipleLegaciesSignalIntervalSecs = 10;
    static constexpr int MaxDeadlines = 1024;

    using DeadlineOrder = std::multimap<QDateTime, QString>;
    struct ResponseDeadline
    {
        QDateTime until;
        quint64 discoveryRound = 0;
        DeadlineOrder::iterator order = {};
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
    // The record of sn, made the most recently heard; makes room first when
    // sn is new and the records are full.
    PavexInformation &heardFrom(const QString &sn);
    void removeRecord(const QString &sn);
    void forgetPassedDeadlines(const QDateTime &now);
    // When the deadlines are full, the earliest one makes room.
    void setDeadline(const QString &hardwareAddress, const ResponseDeadline &deadline);

    QMap<QString, PavexInformation> devices;
    // Serial -> tick of its latest answer, and tick -> serial: the record
    // heard from least recently is the first of heardOrder.
    QHash<QString, quint64> heardAt;
    std::map<quint64, QString> heardOrder;
    quint64 heardTick = 0;
    // Only deadlines still to come are kept; deadlineOrder holds them
    // earliest first.
    QMap<QString, ResponseDeadline> responseDeadlines;
    DeadlineOrder deadlineOrder;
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
    // Anyone on the segment can answer with ever new serials, or repeat an
    // answer as fast as it can.
    LogBurst answerLines;
    // When multipleLegaciesDetected last went out; invalid before.
    QDateTime multipleLegaciesSignalled;
    // Injectable for tests; UTC.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

    void setConfirmationTimeout(int ms)
    {
        confirmationTimeoutMs = ms;
        confirmationTimeoutFixed = true;
    }

    // Whether a discovery answer now repeats one of the same request within
    // the repeat window: a second device behind the hardware address.
    bool isRepeat(const QString &hardwareAddress, const QDateTime &now) const;
    // answers: how many times the same answer came.
    void takeDiscovery(const PavexInformation &information, int answers);

public Q_SLOTS:
    void onDiscovered(PavexInformation information);
    void onDiscoveryRepeated(PavexInformation information, int repeats);
    void onGet(PavexInformation information);
};
