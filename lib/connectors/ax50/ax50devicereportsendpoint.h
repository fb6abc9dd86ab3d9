#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <functional>

class LocalRestRequestHandler;
class QNetworkAccessManager;
class QNetworkReply;

// The device's report list ("/api/json/reportlist", page by page), single
// reports ("/api/json/report?id=N") and report PDFs ("/api/json/reportpdf"),
// stored below the documents directory.
class AX50DeviceReportsEndpoint : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 PdfSizeLimit = 64 * 1024 * 1024;
    static constexpr int PdfTransferTimeoutMs = 120000;
    // The whole file, however it trickles in.
    static constexpr int PdfDeadlineMs = 10 * 60 * 1000;

    AX50DeviceReportsEndpoint(QNetworkAccessManager *manager, QObject *parent);

    void getReportList(QUrl url, int token);
    void getReport(QUrl url, int reportId);
    void getReportPDF(QUrl url, QVariantMap reportsNode, int reportId);
    void getReportPDFWithDefaultInformation(QVariant serial, QUrl url, int reportId);

    // One PDF download at a time: a file of up to the size limit is held in
    // memory until it is stored, and each download takes one of the few
    // connections to the device.
    bool pdfDownloadInFlight() const { return !m_pdfReply.isNull(); }
    // Aborts every request in flight and any pending retry; nothing is
    // emitted for them.
    void cancel();

    LocalRestRequestHandler *listHandler() const { return m_listHandler; }
    LocalRestRequestHandler *reportHandler() const { return m_reportHandler; }

    // Tests fix the time that files without a date of their own are filed under.
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Tests shorten the deadline of a PDF download.
    void setPdfDeadline(int ms) { m_pdfDeadlineMs = ms; }

signals:
    void requestError(QNetworkReply *reply);
    void reportDownloaded(QVariantMap reportResponse, int reportId);
    void lastReportList(QVariantMap lastReportListResponse);
    void reportPDFDownloaded(QVariantMap reportsNode, int reportId);
    // A PDF could not be fetched or stored (or was refused while another is
    // under way); nothing was written.
    void reportPDFFailed(QVariantMap reportsNode, int reportId);

protected slots:
    void parseReportListResponse(QNetworkReply *reply, QByteArray data);
    void parseReportResponse(QNetworkReply *reply, QByteArray data);

private:
    void downloadPDF(const QVariantMap &reportsNode, const QString &filePath, int reportId, QUrl url);
    bool storePDF(const QString &filePath, const QByteArray &body, int reportId);
    QString reportFilePath(const QVariantMap &reportsNode, int reportId) const;
    QString defaultReportFilePath(const QVariant &serial, int reportId) const;

    QNetworkAccessManager *m_manager;
    LocalRestRequestHandler *m_listHandler;
    LocalRestRequestHandler *m_reportHandler;
    std::function<QDateTime()> m_clock;
    QPointer<QNetworkReply> m_pdfReply;
    int m_pdfReportId = 0;
    int m_pdfDeadlineMs = PdfDeadlineMs;
};
