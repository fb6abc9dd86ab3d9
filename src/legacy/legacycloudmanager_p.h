#pragma once

#include "cloudmanager_p.h"
#include "cloudwritebuffer.h"
#include "legacycloudmanager.h"
#include "transactionoutcomestore.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <memory>

class LegacyCloudManagerPrivate : public CloudManagerPrivate
{
    Q_OBJECT
public:
    LegacyCloudManagerPrivate(StorageProvider *storage, const QString &appId, CollectSettings settings,
                              LegacyCloudManager *q);
    ~LegacyCloudManagerPrivate() override;

    // The next collect interval: the timeout plus a fresh random delay.
    int drawCollectInterval() const;
    // deleteThing and updateThing for the connected organisation.
    void subscribeOrganisation();
    // True unless the PCB_SN and DEV_SN intervals are both given and differ.
    static bool intervalsConsistent(const QVariantMap &config);
    static bool hasGraphQlErrors(const QVariantMap &response);

    // Remote configuration requests and their outcome reports.
    void handleConfigurationChange(const QString &cloudId, const QVariantMap &payload);
    void transactionOutcomesLoaded();
    void sendNextTransactionOutcome();
    void transactionOutcomeAnswered(quint64 sequence, int code, const QVariantMap &response);
    void retryTransactionOutcomes(qint64 delayMs);

public Q_SLOTS:
    void collect();
    void writeThingData(DeviceRead read);

public:
    // Section writes: the flattened values of a section node by dotted name.
    static QVariantMap flatten(const QString &prefix, const QVariantMap &node);
    static QVariantList valueInputs(const QVariantMap &flattened);
    static QVariantList messageInputs(const QVariantMap &messagesNode);
    static QVariantList reportInputs(const QVariantList &rows);

    // The section times the cloud confirmed per device and way of writing
    // (serial, cloud id, signed in or not), since the last change of the
    // sign-in (which sends everything again).
    QHash<QString, QHash<QString, qint64>> confirmedTimes;
    // The way of the read being written now.
    QString writingPath;
    static QString pathOf(const DeviceRead &read, bool signedIn);
    // Counts the changes of the sign-in: a write answered after one was
    // made for the former path and confirms nothing for the new one.
    quint64 signInEpoch = 0;
    // Per serial, the sign-in generation of the read pushed last: the one the
    // buffer releases is always the last pushed for its serial.
    QHash<QString, quint64> readGenerations;
    void noteConfirmed(const QString &path, const DeviceDataModSet &set);
    DeviceRead withoutConfirmed(const DeviceRead &read, const QString &path) const;

private:
    // The mutations of one section of one read, answered together.
    struct SectionWrite
    {
        DeviceRead read;
        QString section;
        QString mutation;
        // Answered for the serial rather than the cloud id.
        bool anonymous = false;
        // Sent with the user's token when signed in (reports never are).
        bool authorized = true;
        quint64 signInEpoch = 0;
        QString path;
        int outstanding = 0;
        bool failed = false;
        qint64 latest = -1;
        QString answeredSerial;
    };
    void writeRegisteredData(const DeviceRead &read);
    void writeGenericData(const DeviceRead &read);
    void writeSections(const DeviceRead &read, bool anonymous);
    void writeReports(const DeviceRead &read, const QVariantMap &node);
    void sendInBatches(std::shared_ptr<SectionWrite> write, const QVariantList &rows);
    GraphQLQuery dataMutation(const SectionWrite &write, const QVariantList &values) const;
    void sendBatch(std::shared_ptr<SectionWrite> write, const QVariantList &values);
    void batchAnswered(std::shared_ptr<SectionWrite> write, const QVariantList &values, quint64 generation, int code,
                       const QVariantMap &response);

public:
    // The waiting outcomes and their records.
    TransactionOutcomeStore *outcomeStore;
    bool transactionOutcomeInFlight = false;
    QTimer *transactionOutcomeRetry = nullptr;
    // While the cloud fails as a whole (no answer, 5xx, ...), nothing is sent
    // until this has passed; each failure in a row doubles the wait.
    QDeadlineTimer transientOutcomeHold;
    int transientOutcomeFailures = 0;
    // The wait before attempt n + 1 after n failures, capped.
    static int outcomeBackoffMs(int failures);
    bool isTransientFailure(int code) const;

    CollectSettings settings;
    CloudWriteBuffer *writeBuffer;
    QTimer *collectTimer;
    LegacyCloudManager *lq;
};
