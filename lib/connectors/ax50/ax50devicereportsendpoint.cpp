/*
 * Requests report lists, single reports and report PDFs from the device, and writes the PDFs to
 * disk. Lists and reports go through one request handler each and come back as signals once
 * parseEnvelope() accepts them. A PDF is fetched directly from the network manager: downloadPDF()
 * remembers its reply in m_pdfReply, which both marks a download as running and tells a finished
 * one from a cancelled one, and storePDF() then checks the target path, creates its folders and
 * writes the file.
 */
#include "ax50devicereportsendpoint.h"

#include "ax50deviceaddress.h"
#include "ax50deviceendpoints.h"
#include "ax50reportfilepath.h"
#include "boundedreply.h"
#include "localrestrequesthandler.h"
#include "logger.h"
#include "systemhelper.h"
#include "wholefile.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcDeviceReportsEndpoint, "zvx.deviceReportsEndpoint")

namespace {
// Mode 0750: the owner may do everything, the group may list and enter, others get nothing.
constexpr QFileDevice::Permissions FolderPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
    | QFileDevice::ExeGroup;

// Creates the missing folders of path one by one, none of them writable
// (or readable) by other users.
bool makeFolders(const QString &path)
{
    // Climbs until it meets an existing folder and creates the missing ones on the way back: with
    // only /home/u/Documents present, a request for /home/u/Documents/a/b makes a first, then b.
    // Folders that exist already keep their permissions.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir())
        return true;
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    // An index of 0 means the parent is the root: a missing top-level folder such as /data is not
    // created, the call fails.
    if (slash <= 0 || !makeFolders(clean.left(slash)))
        return false;
    QDir parent(clean.left(slash));
    // mkdir() also fails when someone else created the folder since the check above; that counts
    // as success.
    if (!parent.mkdir(clean.mid(slash + 1)) && !QFileInfo(clean).isDir())
        return false;
    return QFile::setPermissions(clean, FolderPermissions) || QFileInfo(clean).isDir();
}
} // namespace

AX50DeviceReportsEndpoint::AX50DeviceReportsEndpoint(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent),
      m_manager(manager),
      m_listHandler(nullptr),
      m_reportHandler(new LocalRestRequestHandler(manager, this)),
      m_clock([] { return QDateTime::currentDateTime(); })
{
    m_listHandler = new LocalRestRequestHandler(manager, this);
    // Each handler has its own slot, so the kind of answer to expect follows from the handler that
    // received it.
    connect(m_reportHandler, &LocalRestRequestHandler::response, this, &AX50DeviceReportsEndpoint::parseReportResponse);
    connect(m_listHandler, &LocalRestRequestHandler::response, this,
            &AX50DeviceReportsEndpoint::parseReportListResponse);
    connect(m_reportHandler, &LocalRestRequestHandler::failed, this, &AX50DeviceReportsEndpoint::requestError);
    connect(m_listHandler, &LocalRestRequestHandler::failed, this, &AX50DeviceReportsEndpoint::requestError);
}

void AX50DeviceReportsEndpoint::getReportList(QUrl url, int token)
{
    // Token 0 stands for the first page and is left out of the query; 57 is sent as "token=57".
    m_listHandler->get(AX50::endpointUrl(url, QStringLiteral("/api/json/reportlist"),
                                         token == 0 ? QString() : QStringLiteral("token=%1").arg(token)));
}

void AX50DeviceReportsEndpoint::getReport(QUrl url, int reportId)
{
    url = AX50::endpointUrl(url, QStringLiteral("/api/json/report"), QStringLiteral("id=%1").arg(reportId));
    qCDebug(lcDeviceReportsEndpoint) << "sending get reportdata json request on url:" << url;
    m_reportHandler->get(url);
}

void AX50DeviceReportsEndpoint::getReportPDF(QUrl url, QVariantMap reportsNode, int reportId)
{
    downloadPDF(reportsNode, reportFilePath(reportsNode, reportId), reportId, url);
}

void AX50DeviceReportsEndpoint::getReportPDFWithDefaultInformation(QVariant serial, QUrl url, int reportId)
{
    // The empty map travels through to the PDF signals and tells their receiver that this PDF has
    // no report data with it.
    downloadPDF({}, defaultReportFilePath(serial, reportId), reportId, url);
}

void AX50DeviceReportsEndpoint::cancel()
{
    m_listHandler->cancel();
    m_reportHandler->cancel();
    if (QNetworkReply *reply = m_pdfReply.data()) {
        // Cleared before abort(), because abort() emits finished at once: the lambda in
        // downloadPDF() then sees another value than its own reply and returns without a signal.
        // In the reverse order a cancel would be reported as a failed PDF.
        m_pdfReply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
}

void AX50DeviceReportsEndpoint::parseReportListResponse(QNetworkReply *reply, QByteArray data)
{
    qCDebug(lcDeviceReportsEndpoint) << "parsing report endpoint response:" << data.left(4096);
    const QVariantMap answer = AX50::parseEnvelope(data, QStringLiteral("LastReportList"), nullptr);
    if (!answer.isEmpty()) {
        emit lastReportList(answer);
        return;
    }
    qCWarning(lcDeviceReportsEndpoint).noquote()
        << QStringLiteral("Failed to parse ReportList Response. Reply Status: %1 Response Data: %2")
               .arg(reply->errorString(), Logger::quoted(data, 4096));
    emit requestError(reply);
}

void AX50DeviceReportsEndpoint::parseReportResponse(QNetworkReply *reply, QByteArray data)
{
    qCDebug(lcDeviceReportsEndpoint) << "parsing report endpoint response:" << data.left(4096);
    const QVariantMap answer = AX50::parseEnvelope(data, QStringLiteral("Report"), nullptr);
    if (!answer.isEmpty()) {
        // The id is read back from the query that getReport() built, so the answer is matched to
        // its request whatever the report itself contains.
        const int id = QUrlQuery(reply->url()).queryItemValue(QStringLiteral("id")).toInt();
        emit reportDownloaded(answer, id);
        return;
    }
    qCWarning(lcDeviceReportsEndpoint).noquote()
        << QStringLiteral("Failed to parse DeviceReport Response. Reply Status: %1 Response Data: %2")
               .arg(reply->errorString(), Logger::quoted(data, 4096));
    // The reply can carry status 200 and no network error here, since only its content was
    // refused; the receiver tells this case from a failed transfer by these two values.
    emit requestError(reply);
}

void AX50DeviceReportsEndpoint::downloadPDF(const QVariantMap &reportsNode, const QString &filePath, int reportId,
                                            QUrl url)
{
    if (pdfDownloadInFlight()) {
        qCWarning(lcDeviceReportsEndpoint).noquote()
            << QStringLiteral("Not downloading the pdf of report %1: the pdf of report %2 is still being downloaded")
                   .arg(reportId)
                   .arg(m_pdfReportId);
        emit reportPDFFailed(reportsNode, reportId);
        return;
    }
    url = AX50::endpointUrl(url, QStringLiteral("/api/json/reportpdf"), QStringLiteral("id=%1").arg(reportId));
    qCDebug(lcDeviceReportsEndpoint) << "sending get reportpdf json request on url:" << url;
    QNetworkReply *reply = m_manager->get(BoundedReply::request(url, PdfTransferTimeoutMs));
    // From here until the finished handler or cancel() clears it, further PDF requests are
    // refused.
    m_pdfReply = reply;
    m_pdfReportId = reportId;
    BoundedReply::bound(reply, PdfSizeLimit, m_pdfDeadlineMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply, reportsNode, filePath, reportId, url] {
        reply->deleteLater();
        if (reply != m_pdfReply)
            return; // cancelled
        // Cleared before any signal goes out, so that a slot may start the next PDF download from
        // within it.
        m_pdfReply = nullptr;
        const int status = BoundedReply::httpStatus(reply);
        // The body is read only after a clean 2xx answer. An empty one counts as a failure too,
        // logged for instance as "HTTP status 200, 0 bytes"; a body left unread shows up in that
        // count of bytes.
        const QByteArray body = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300
            ? reply->readAll()
            : QByteArray();
        if (body.isEmpty()) {
            const QString limit = BoundedReply::limitReason(reply);
            // A limit that was hit is named in preference to the network error text.
            const QString reason = !limit.isEmpty()
                ? limit
                : (reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                            : QStringLiteral("HTTP status %1, %2 bytes")
                                                                  .arg(status)
                                                                  .arg(reply->bytesAvailable()));
            qCWarning(lcDeviceReportsEndpoint).noquote()
                << QStringLiteral("Failed to download pdf from device. This might be a network issue. If this error "
                                  "persists, ensure the device is reachable and your firewall does not block access. "
                                  "Endpoint: %1, Reason: %2.")
                       .arg(url.toString(), reason);
            emit reportPDFFailed(reportsNode, reportId);
            return;
        }
        if (storePDF(filePath, body, reportId))
            emit reportPDFDownloaded(reportsNode, reportId);
        else
            emit reportPDFFailed(reportsNode, reportId);
    });
}

bool AX50DeviceReportsEndpoint::storePDF(const QString &filePath, const QByteArray &body, int reportId)
{
    const QString documents = SystemHelper::documentsDirectory();
    QString path = filePath;
    if (reportId == 0) {
        qCWarning(lcDeviceReportsEndpoint)
            << "Report ID is 0, probably because of failed parsing. Adding a number to avoid duplicated filenames.";
        // Without a usable id several reports could map to the same name. An empty result is
        // caught by the next check.
        path = AX50ReportFilePath::firstFreeName(filePath);
    }
    // The path is built from report data or the serial, so it has to lie below the documents
    // directory before any folder is created for it.
    if (path.isEmpty() || !AX50ReportFilePath::isBelow(path, documents)) {
        qCWarning(lcDeviceReportsEndpoint).noquote()
            << QStringLiteral("Refusing to store the pdf of report %1 at %2: not a free place below %3")
                   .arg(reportId)
                   .arg(filePath, documents);
        return false;
    }
    const QFileInfo info(path);
    if (!makeFolders(info.absolutePath())) {
        qCWarning(lcDeviceReportsEndpoint).noquote()
            << QStringLiteral("Could not create the folder %1 for the pdf of report %2").arg(info.absolutePath()).arg(reportId);
        return false;
    }
    // Whole or not at all: a pdf cut short at a full disk is no report.
    QString error;
    if (WholeFile::write(info.absoluteFilePath(), body, 0666, &error) != 0) {
        qCWarning(lcDeviceReportsEndpoint).noquote()
            << QStringLiteral("Could not store the pdf of report %1 at %2: %3")
                   .arg(reportId)
                   .arg(info.absoluteFilePath(), error);
        return false;
    }
    return true;
}

QString AX50DeviceReportsEndpoint::reportFilePath(const QVariantMap &reportsNode, int reportId) const
{
    // The clock is read on each call, so a path built later may carry another time.
    return AX50ReportFilePath::forReport(SystemHelper::documentsDirectory(), reportsNode, reportId, m_clock());
}

QString AX50DeviceReportsEndpoint::defaultReportFilePath(const QVariant &serial, int reportId) const
{
    return AX50ReportFilePath::forDefault(SystemHelper::documentsDirectory(), serial, reportId, m_clock());
}
