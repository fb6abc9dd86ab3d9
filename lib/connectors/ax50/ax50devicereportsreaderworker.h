#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

class AbstractDevice;
class AX50DeviceReportsEndpoint;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Collects one device's reports into its "reports" table, one report per
// cycle, and (while allowed) stores their PDF files. The highest and lowest
// report ids stored so far live in the device's configuration of "reports";
// each report list page is compared with them to find the missing ids.
//
// A device with neither id saved has never had a report collected: its whole
// history is collected once, oldest first, after which the highest id keeps
// track of the new ones.
class AX50DeviceReportsReaderWorker : public QObject
{
    Q_OBJECT

public:
    static constexpr int PageDelayMs = 1000;
    // Cycles a report's PDF is tried before its row is stored without it.
    static constexpr int PdfAttempts = 3;
    // Report ids kept to fetch; more are collected once these are stored.
    static constexpr int MaxPendingReportIds = 1000;
    // List pages followed per cycle; the next cycle goes on from there.
    static constexpr int MaxPagesPerCycle = 20;

    AX50DeviceReportsReaderWorker(QNetworkAccessManager *manager, int interval, QObject *parent);

    void setDevice(AbstractDevice *device, QUrl deviceUrl);
    void start();
    void stop();

    AX50DeviceReportsEndpoint *endpoint() const { return m_endpoint; }
    QList<int> pendingReportIds() const { return m_reportIdsToDownload; }
    bool isTimerActive() const;
    // Tests shorten the pause between two list pages.
    void setPageDelay(int ms) { m_pageDelayMs = ms; }
    // Tests lower the caps of one collection.
    void setCollectLimits(int maxPendingIds, int maxPagesPerCycle);

signals:
    void deviceReportsLastSavedChanged(int lastSavedReportId);
    void deviceReportDataSaved(int reportId);
    void deviceReportListResponseReceived();
    void reportDownloadError(int reportId, QString status, QNetworkReply *reply);

public slots:
    void processReportDownloaded(QVariantMap deviceReportResponse, int id);
    void downloadReportPDF(QVariantMap reportData, int id);
    void onDeviceLastReportList(QVariantMap lastReportListResponse);
    void saveReportToDeviceData(QVariantMap reportsNode, int reportId);
    void onRequestError(QNetworkReply *reply);
    void downloadPDFwithDefaultInformation(int reportId, QString status, QNetworkReply *reply);
    void processReportDownloadError(int reportId, QString status, QNetworkReply *reply);
    void setPDFStorageOption(bool downloadPDFOption);

private:
    void onReportPDFFailed(const QVariantMap &reportsNode, int reportId);
    void updateDeviceData(QVariantMap values, int reportId);
    void requestReportList(int token);
    void requestReportListLater(int token);
    void requestReport(int reportId);
    void downloadNextReport();
    bool collectNewReportIds(QList<int> ids, int nextToken);
    bool collectOlderReportIds(QList<int> ids, int nextToken);
    // Follows the page at nextToken (this cycle or the next) unless it would
    // not lead below lastId; true when it does.
    bool requestNextPage(int lastId, int nextToken);
    // Requests the page at token after the page delay, or, once this cycle
    // has followed its pages, on the next cycle.
    void followPage(int token);
    bool isKnown(int reportId) const;
    void addPending(int reportId, bool atFront);
    // Drops the newest of the ids above highest until the cap holds.
    void trimNewest(int highest);
    void clearPending();
    // Forgets what is kept for an id taken off the pending list.
    void dropPending(int reportId);
    void storeReportPlaceholder(int reportId, QString status);
    void onReportStored(int reportId);
    // Its row was given up (not stored): the report stays to be collected.
    void onReportNotStored(int reportId, quint64 generation);

    AX50DeviceReportsEndpoint *m_endpoint;
    QTimer *m_timer;
    int m_interval;
    QPointer<AbstractDevice> m_device;
    QUrl m_deviceUrl;
    QVariant m_highestSavedReportId;
    QVariant m_lowestSavedReportId;
    bool m_stopped = false;
    bool m_downloading = false;
    bool m_pdfStorageOption = false;
    QList<int> m_reportIdsToDownload;
    QSet<int> m_pendingReportIds;   // the ids of m_reportIdsToDownload
    QSet<int> m_storingReportIds;   // row or saved range being written
    quint64 m_generation = 0;       // counts stops: answers of an earlier one are dropped
    int m_pagesThisCycle = 0;
    int m_resumeToken = 0;          // page the next cycle goes on with; 0 the first
    int m_maxPendingIds = MaxPendingReportIds;
    int m_maxPagesPerCycle = MaxPagesPerCycle;
    const QString m_highestReportIdKey = QStringLiteral("highestReportId");
    const QString m_lowestReportIdKey = QStringLiteral("lowestReportId");
    QHash<int, int> m_pdfFailures;
    int m_pageDelayMs = PageDelayMs;
};
