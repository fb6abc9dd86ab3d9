/*
 * Collects the reports of a device one by one and stores each as a row in the device's data. A
 * timer tick requests a report list page; ids outside the saved range of lowest to highest
 * collected id are queued, and the report at the front of the queue is fetched, with its PDF if
 * that is switched on, converted and stored. Only then does the id leave the queue and the saved
 * range move, after which the timer starts the next cycle. stop() raises m_generation, by which
 * delayed requests and configuration reads begun earlier recognise that they are out of date.
 */
#include "ax50devicereportsreaderworker.h"

#include "abstractdevice.h"
#include "ax50devicedataconverter.h"
#include "ax50devicereportsendpoint.h"
#include "logger.h"
#include "mappinghelper.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcAX50ReportsWorker, "zvxcon.connector.ax50.reportsworker")

namespace {
// The first path holds the list of report rows, the second takes the key of the lowest or highest
// saved id for %1.
const QString ReportsValuePath = QStringLiteral("deviceData.children.reports.value");
const QString ReportsConfigPath = QStringLiteral("deviceData.children.reports.config.%1");
const QString PdfFailedStatus = QStringLiteral("pdf failed");

QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// Tells an id that was never saved from a saved 0; toInt() would give 0 for both.
bool isNull(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}
} // namespace

AX50DeviceReportsReaderWorker::AX50DeviceReportsReaderWorker(QNetworkAccessManager *manager, int interval,
                                                             QObject *parent)
    : QObject(parent),
      m_endpoint(new AX50DeviceReportsEndpoint(manager, this)),
      m_timer(new QTimer(this)),
      m_interval(interval)
{
    m_timer->setInterval(interval);
    // Each tick is a new cycle with a fresh page allowance. It begins with the newest page, token
    // 0, unless the last cycle ran out of pages and left a token to go on from.
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_pagesThisCycle = 0;
        requestReportList(m_resumeToken);
    });
    connect(m_endpoint, &AX50DeviceReportsEndpoint::reportDownloaded, this,
            &AX50DeviceReportsReaderWorker::processReportDownloaded);
    connect(m_endpoint, &AX50DeviceReportsEndpoint::lastReportList, this,
            &AX50DeviceReportsReaderWorker::onDeviceLastReportList);
    connect(m_endpoint, &AX50DeviceReportsEndpoint::requestError, this, &AX50DeviceReportsReaderWorker::onRequestError);
    connect(m_endpoint, &AX50DeviceReportsEndpoint::reportPDFDownloaded, this,
            &AX50DeviceReportsReaderWorker::saveReportToDeviceData);
    connect(m_endpoint, &AX50DeviceReportsEndpoint::reportPDFFailed, this,
            &AX50DeviceReportsReaderWorker::onReportPDFFailed);
    // The worker handles its own signal: onRequestError() emits it, and the placeholder row is
    // stored from there.
    connect(this, &AX50DeviceReportsReaderWorker::reportDownloadError, this,
            &AX50DeviceReportsReaderWorker::processReportDownloadError);
}

void AX50DeviceReportsReaderWorker::setDevice(AbstractDevice *device, QUrl deviceUrl)
{
    // Only the target changes here. The queue, the counters and requests under way belong to the
    // former address until stop() clears them.
    m_device = device;
    m_deviceUrl = deviceUrl;
    setObjectName(QStringLiteral("AX50ReportsReaderWorker - %1").arg(deviceUrl.host(QUrl::FullyDecoded)));
}

void AX50DeviceReportsReaderWorker::start()
{
    m_stopped = false;
    m_pagesThisCycle = 0;
    m_timer->start();
    // The first page is requested at once instead of after a full interval.
    requestReportList(0);
}

void AX50DeviceReportsReaderWorker::stop()
{
    m_timer->stop();
    m_stopped = true;
    // After an address change the old address may belong to another device:
    // nothing it sends, nor anything collected from it, is used any more.
    ++m_generation;
    m_endpoint->cancel();
    // m_storingReportIds is left alone: rows already handed to the store still report back, and
    // their callbacks take the ids out.
    clearPending();
    // Attempts counted at the old address say nothing about the new one.
    m_pdfFailures.clear();
    m_downloading = false;
    m_resumeToken = 0;
}

void AX50DeviceReportsReaderWorker::setCollectLimits(int maxPendingIds, int maxPagesPerCycle)
{
    // At least one id must fit, or nothing could be queued at all. A page limit of 0 is valid:
    // each cycle then reads a single page and leaves the following one to the next cycle.
    m_maxPendingIds = qMax(1, maxPendingIds);
    m_maxPagesPerCycle = qMax(0, maxPagesPerCycle);
}

bool AX50DeviceReportsReaderWorker::isTimerActive() const
{
    return m_timer->isActive();
}

void AX50DeviceReportsReaderWorker::setPDFStorageOption(bool downloadPDFOption)
{
    // Looked at when a report or its error arrives, so a change also applies to a report already
    // requested.
    m_pdfStorageOption = downloadPDFOption;
}

void AX50DeviceReportsReaderWorker::requestReportList(int token)
{
    if (m_stopped)
        return;
    m_endpoint->getReportList(m_deviceUrl, token);
}

void AX50DeviceReportsReaderWorker::requestReportListLater(int token)
{
    // m_stopped alone would not do: after stop() and a quick start() it is false again, and the
    // old page request would run beside the new one.
    QTimer::singleShot(m_pageDelayMs, this, [this, token, generation = m_generation] {
        if (generation == m_generation)
            requestReportList(token);
    });
}

void AX50DeviceReportsReaderWorker::followPage(int token)
{
    // The list request that opens a cycle is not counted. With a limit of 3, three more pages
    // follow it; the token of the next one is kept in m_resumeToken and the timer is started,
    // since onDeviceLastReportList() had stopped it.
    if (m_pagesThisCycle >= m_maxPagesPerCycle) {
        qCInfo(lcAX50ReportsWorker).noquote()
            << QStringLiteral("%1 followed %2 report list pages this cycle, goes on with the page at %3 next cycle")
                   .arg(objectName())
                   .arg(m_pagesThisCycle)
                   .arg(token);
        m_resumeToken = token;
        if (!m_stopped)
            m_timer->start();
        return;
    }
    ++m_pagesThisCycle;
    requestReportListLater(token);
}

bool AX50DeviceReportsReaderWorker::isKnown(int reportId) const
{
    // Ids being stored count as well, because they outlive stop() and must not be queued again
    // after a restart while their row is under way.
    return m_pendingReportIds.contains(reportId) || m_storingReportIds.contains(reportId);
}

void AX50DeviceReportsReaderWorker::addPending(int reportId, bool atFront)
{
    // Pages list the newest id first, so prepending one by one turns 12, 11, 10 into 10, 11, 12.
    // The set mirrors the list for quick lookup; both have to change together.
    if (atFront)
        m_reportIdsToDownload.prepend(reportId);
    else
        m_reportIdsToDownload.append(reportId);
    m_pendingReportIds.insert(reportId);
}

void AX50DeviceReportsReaderWorker::trimNewest(int highest)
{
    qsizetype excess = m_reportIdsToDownload.size() - m_maxPendingIds;
    if (excess <= 0)
        return;
    // New ids stand in front, oldest first; the newest of them are collected
    // again once the older ones are stored.
    qsizetype newIds = 0;
    while (newIds < m_reportIdsToDownload.size() && m_reportIdsToDownload.at(newIds) > highest)
        ++newIds;
    // With highest 10, a limit of 4 and the queue 11, 12, 13, 14, 5, 4, two ids are too many:
    // newIds is 4, from is 2, and 13 and 14 go, leaving 11, 12, 5, 4.
    const qsizetype from = qMax<qsizetype>(0, newIds - excess);
    for (qsizetype i = from; i < newIds; ++i)
        dropPending(m_reportIdsToDownload.at(i));
    m_reportIdsToDownload.remove(from, newIds - from);
    excess -= newIds - from;
    // Reached only when dropping every new id was not enough; the rest goes from the end, where
    // the lowest older ids stand.
    while (excess-- > 0)
        dropPending(m_reportIdsToDownload.takeLast());
}

void AX50DeviceReportsReaderWorker::dropPending(int reportId)
{
    // The download list is not touched: callers take the id out of it themselves.
    m_pendingReportIds.remove(reportId);
    // The device decides how many ids there are: no count outlives its id.
    m_pdfFailures.remove(reportId);
}

void AX50DeviceReportsReaderWorker::clearPending()
{
    m_reportIdsToDownload.clear();
    m_pendingReportIds.clear();
}

void AX50DeviceReportsReaderWorker::requestReport(int reportId)
{
    m_endpoint->getReport(m_deviceUrl, reportId);
}

void AX50DeviceReportsReaderWorker::onDeviceLastReportList(QVariantMap lastReportListResponse)
{
    if (m_stopped)
        return;
    qCDebug(lcAX50ReportsWorker).noquote()
        << "device last report list response received: " + compact(lastReportListResponse);
    const QVariantMap object = lastReportListResponse.value(QStringLiteral("object")).toMap();
    emit deviceReportListResponseReceived();
    // No tick may come between while this page is worked on. The paths below start the timer
    // again, or a followed page does so later; with a null device it stays stopped.
    m_timer->stop();

    // While ids are queued the list answer only sets the pace, one report per cycle, and its
    // content is ignored. New ids on it are found once the queue is empty.
    if (m_downloading && !m_reportIdsToDownload.isEmpty()) {
        qCDebug(lcAX50ReportsWorker) << "continuing with reportIds list of size:" << m_reportIdsToDownload.size();
        downloadNextReport();
        m_timer->start();
        return;
    }

    qCDebug(lcAX50ReportsWorker) << "reportIdsToDownload list: " << m_reportIdsToDownload;
    QList<int> ids;
    const QVariantList reports = object.value(QStringLiteral("reports")).toList();
    ids.reserve(reports.size());
    int invalid = 0;
    for (const QVariant &element : reports) {
        bool ok = false;
        // Converted by way of the text, so that 12.5 is refused; a direct conversion of the number
        // would round it. A bad element is skipped and the others are still used.
        const int id = element.toString().toInt(&ok);
        if (!ok || element.typeId() == QMetaType::Bool) {
            // One line per page, however many elements are bad.
            if (invalid++ == 0)
                qCCritical(lcAX50ReportsWorker).noquote()
                    << QStringLiteral("ReportList response contains an invalid value that cannot be parsed as int: %1")
                           .arg(Logger::quoted(element.toString(), 64));
            continue;
        }
        ids.append(id);
    }
    if (invalid > 1)
        qCCritical(lcAX50ReportsWorker) << "ReportList response contains" << invalid << "invalid values in all";

    if (m_device.isNull()) {
        qCCritical(lcAX50ReportsWorker) << "cannot read device config, device pointer is null stopping reports reader worker";
        return;
    }
    const int nextToken = object.value(QStringLiteral("nextToken")).toInt();
    // The page is captured by value because the configuration arrives later through the callback.
    m_device->configTree(QStringLiteral("reports"), this,
                         [this, ids, nextToken, generation = m_generation](const QVariantMap &config) {
        if (generation != m_generation)
            return;
        qCDebug(lcAX50ReportsWorker).noquote() << "config read: " + compact(config);
        const QVariantMap saved = MappingHelper::subTree(config, QStringList{QStringLiteral("reports"), QStringLiteral("config")});
        // Read afresh for each page that is evaluated, so the range kept with the device decides
        // and not what the members held before.
        m_highestSavedReportId = saved.value(m_highestReportIdKey);
        m_lowestSavedReportId = saved.value(m_lowestReportIdKey);
        if (isNull(m_highestSavedReportId) && isNull(m_lowestSavedReportId)) {
            // Nothing was ever collected from this device: take its whole history.
            qCInfo(lcAX50ReportsWorker) << objectName()
                                        << "has no saved report range, collecting every report it holds, oldest first";
            // The lowest id stays null. collectNewReportIds() then takes every id above 0, while
            // collectOlderReportIds() reads the null as 0 and has nothing to do.
            m_highestSavedReportId = 0;
        }
        // A false result means a further page was asked for. The older ids are not looked at once
        // the new ones need another page, so a single page request goes out.
        if (!collectNewReportIds(ids, nextToken) || !collectOlderReportIds(ids, nextToken)) {
            // Ids may be queued already. Were this left true, the next page would be taken as a
            // mere pace signal and its ids would be missed.
            m_downloading = false;
            return;
        }
        // The chain of pages is finished, so the next cycle starts at the newest page again.
        m_resumeToken = 0;
        m_downloading = true;
        downloadNextReport();
        m_timer->start();
    });
}

bool AX50DeviceReportsReaderWorker::collectNewReportIds(QList<int> ids, int nextToken)
{
    // Compares with the first id alone, which relies on the page being sorted from newest to
    // oldest.
    if (ids.isEmpty() || isNull(m_highestSavedReportId) || m_highestSavedReportId.toInt() >= ids.first())
        return true;
    const int highest = m_highestSavedReportId.toInt();
    qCDebug(lcAX50ReportsWorker).noquote()
        << QStringLiteral("highest saved report id: %1, is less than the fetched newest report id: %2")
               .arg(highest)
               .arg(ids.first());
    // Only the oldest new ids of a page can stay.
    QList<int> fresh;
    for (const int id : std::as_const(ids)) {
        if (id > highest && !isKnown(id))
            fresh.append(id);
    }
    // With a limit of 3, the new ids 15, 14, 13, 12, 11 shrink to 13, 12, 11 and are queued as 11,
    // 12, 13. The order matters: onReportStored() moves the highest saved id to each stored one,
    // so storing 13 first would put 11 and 12 inside the range before they were collected.
    if (fresh.size() > m_maxPendingIds)
        fresh.remove(0, fresh.size() - m_maxPendingIds);
    for (const int id : std::as_const(fresh))
        addPending(id, true);
    trimNewest(highest);
    qCDebug(lcAX50ReportsWorker) << "updated ReportIdsList, current list size:" << m_reportIdsToDownload.size();
    // A last id still above the saved highest means that more new ids may lie below this page.
    // Once the page reaches into the saved range there is no need to go on.
    if (nextToken > 0 && ids.last() > highest)
        return !requestNextPage(ids.last(), nextToken);
    return true;
}

bool AX50DeviceReportsReaderWorker::collectOlderReportIds(QList<int> ids, int nextToken)
{
    if (ids.isEmpty())
        return true;
    // A lowest id that was never saved also becomes 0 and ends the search here.
    const int lowest = m_lowestSavedReportId.toInt();
    if (lowest == 0) {
        qCDebug(lcAX50ReportsWorker) << "lowest saved report id is at 0, thus we dont collect any reports here";
        return true;
    }
    // The page ends above the saved range, for example at 90 with a lowest id of 40. Instead of
    // walking every page between, the next request uses 40 itself as token. New ids queued before
    // stay queued.
    if (lowest > 1 && lowest < ids.last()) {
        qCDebug(lcAX50ReportsWorker).noquote()
            << QStringLiteral("lowest saved report id: %1, is less than the fetched lowest report id: %2")
                   .arg(lowest)
                   .arg(ids.last());
        followPage(lowest);
        return false;
    }
    bool full = false;
    // Older ids are appended in page order, downwards from the lowest saved id. onReportStored()
    // lowers that id to each stored one, so taking 5 before 8 would leave 8 inside the range
    // uncollected.
    for (const int id : std::as_const(ids)) {
        if (id >= lowest || isKnown(id))
            continue;
        if (m_reportIdsToDownload.size() >= m_maxPendingIds) {
            full = true;
            break;
        }
        addPending(id, false);
    }
    qCDebug(lcAX50ReportsWorker) << "updated ReportIdsList, current list size:" << m_reportIdsToDownload.size();
    // Older ones follow once these are stored and the lowest id has moved.
    if (full)
        return true;
    // Goes further down only while the device names a page below the saved lowest id.
    if (nextToken >= 1 && nextToken < lowest)
        return !requestNextPage(ids.last(), nextToken);
    return true;
}

bool AX50DeviceReportsReaderWorker::requestNextPage(int lastId, int nextToken)
{
    // Pages go down: following a token that does not would page forever.
    if (nextToken >= lastId) {
        // After a page ending at 30, token 29 is followed and 30 is not. The false return lets the
        // callers carry on with the ids they already have.
        qCWarning(lcAX50ReportsWorker) << objectName() << "ignores the next page token" << nextToken
                                       << "that does not lead below report" << lastId;
        return false;
    }
    followPage(nextToken);
    return true;
}

void AX50DeviceReportsReaderWorker::downloadNextReport()
{
    if (m_stopped || m_reportIdsToDownload.isEmpty())
        return;
    // The id is only looked at. It stays in front until its row is stored, so a report that fails
    // is requested again on a later cycle.
    const int id = m_reportIdsToDownload.first();
    // A report whose PDF or row is still under way is not asked for again:
    // that would download and store it once more.
    if (m_endpoint->pdfDownloadInFlight() || m_storingReportIds.contains(id)) {
        qCDebug(lcAX50ReportsWorker) << "report" << id << "is still being downloaded or stored";
        return;
    }
    qCDebug(lcAX50ReportsWorker) << "reading the next report id:" << id;
    requestReport(id);
}

void AX50DeviceReportsReaderWorker::processReportDownloaded(QVariantMap deviceReportResponse, int id)
{
    if (m_stopped)
        return;
    // A PDF fetched for an id no longer wanted would be a file without a row.
    if (!m_pendingReportIds.contains(id)) {
        qCInfo(lcAX50ReportsWorker).noquote()
            << QStringLiteral("%1 drops the answer for report %2: it is no longer wanted").arg(objectName()).arg(id);
        return;
    }
    const QVariantMap object = deviceReportResponse.value(QStringLiteral("object")).toMap();
    qCDebug(lcAX50ReportsWorker).noquote() << "device report response received: " + compact(deviceReportResponse);
    bool ok = false;
    const int lot = object.value(QStringLiteral("lot")).toInt(&ok);
    if (!object.contains(QStringLiteral("lot")) || !ok || lot == 0) {
        qCCritical(lcAX50ReportsWorker).noquote()
            << QStringLiteral("Received a valid response for a report, but that report does not contain a valid ID. "
                              "Data: %1")
                   .arg(compact(deviceReportResponse));
    }
    // The PDF path passes on just the inner object, the direct path the whole answer;
    // saveReportToDeviceData() accepts both.
    if (m_pdfStorageOption)
        downloadReportPDF(object, id);
    else
        saveReportToDeviceData(deviceReportResponse, id);
}

void AX50DeviceReportsReaderWorker::downloadReportPDF(QVariantMap reportData, int id)
{
    m_endpoint->getReportPDF(m_deviceUrl, reportData, id);
}

void AX50DeviceReportsReaderWorker::onReportPDFFailed(const QVariantMap &reportsNode, int reportId)
{
    if (m_stopped)
        return;
    // A placeholder row is already stored for a report without data.
    if (reportsNode.isEmpty())
        return;
    // Failures below PdfAttempts store nothing and leave the id in the queue, so a later cycle
    // fetches the report and its PDF anew. The failure that reaches PdfAttempts stores the row
    // without the PDF, so that one bad file cannot hold up the reports behind it.
    const int failures = ++m_pdfFailures[reportId];
    if (failures < PdfAttempts) {
        qCWarning(lcAX50ReportsWorker) << objectName() << "pdf of report" << reportId << "failed" << failures
                                       << "time(s), trying again next cycle";
        return;
    }
    qCWarning(lcAX50ReportsWorker) << objectName() << "gives up the pdf of report" << reportId << "after" << failures
                                   << "attempts and stores the report without it";
    m_pdfFailures.remove(reportId);
    QVariantMap tree = AX50DeviceDataConverter(new AX50DeviceDataValueSelector)
                           .convert({{QStringLiteral("name"), QStringLiteral("Report")},
                                     {QStringLiteral("object"), reportsNode}});
    // section() cuts the last part off the path, giving "deviceData.children.reports", below which
    // "value" holds the converted rows.
    QVariantList rows = MappingHelper::subTree(tree, ReportsValuePath.section(QLatin1Char('.'), 0, -2))
                            .value(QStringLiteral("value"))
                            .toList();
    // The conversion gave no row to mark, so a placeholder with the same status takes its place.
    if (rows.isEmpty()) {
        storeReportPlaceholder(reportId, PdfFailedStatus);
        return;
    }
    QVariantMap row = rows.first().toMap();
    row.insert(QStringLiteral("status"), PdfFailedStatus);
    // Builds a new tree holding only this row, so other converted values are not written with it.
    updateDeviceData(MappingHelper::setValue({}, ReportsValuePath, QVariantList{row}), reportId);
}

void AX50DeviceReportsReaderWorker::saveReportToDeviceData(QVariantMap reportsNode, int reportId)
{
    // An empty node comes from a PDF fetched with default information, whose placeholder row was
    // handed to the store beforehand.
    if (reportsNode.isEmpty() || m_stopped)
        return;
    m_pdfFailures.remove(reportId);
    // Coming from the PDF path the node lacks its envelope, which is put back around it for the
    // converter.
    const QVariantMap answer = reportsNode.contains(QStringLiteral("object"))
        ? reportsNode
        : QVariantMap{{QStringLiteral("name"), QStringLiteral("Report")}, {QStringLiteral("object"), reportsNode}};
    updateDeviceData(AX50DeviceDataConverter(new AX50DeviceDataValueSelector).convert(answer), reportId);
}

void AX50DeviceReportsReaderWorker::updateDeviceData(QVariantMap values, int reportId)
{
    // Each collected report is written once, whatever answers arrive twice.
    if (!m_pendingReportIds.contains(reportId) || m_storingReportIds.contains(reportId)) {
        qCInfo(lcAX50ReportsWorker).noquote()
            << QStringLiteral("%1 drops an answer for report %2: it is stored already or no longer wanted")
                   .arg(objectName())
                   .arg(reportId);
        return;
    }
    // Stopped until the store answers; onReportStored() or onReportNotStored() starts the next
    // cycle.
    m_timer->stop();
    if (m_device.isNull()) {
        qCCritical(lcAX50ReportsWorker) << "cannot update device data, device pointer is null stopping reports reader worker";
        return;
    }
    m_storingReportIds.insert(reportId);
    // The callback's context is the device and not the worker, so it can run after the worker is
    // gone; guard is null then.
    m_device->storeValueTree(values, m_device.data(),
                             [this, guard = QPointer<AX50DeviceReportsReaderWorker>(this), reportId,
                              generation = m_generation](bool stored) {
                                 if (!guard)
                                     return;
                                 // Success is handled whatever the generation, because a row that
                                 // was written counts even after a stop.
                                 if (stored)
                                     onReportStored(reportId);
                                 else
                                     onReportNotStored(reportId, generation);
                             });
}

void AX50DeviceReportsReaderWorker::onReportNotStored(int reportId, quint64 generation)
{
    // The store gave its row up: the report is not collected, and is
    // fetched and stored again on the next cycle.
    m_storingReportIds.remove(reportId);
    if (generation != m_generation || m_stopped)
        return;
    qCWarning(lcAX50ReportsWorker).noquote()
        << QStringLiteral("%1: the row of report %2 was not stored; the report is collected again next cycle")
               .arg(objectName())
               .arg(reportId);
    m_timer->start();
}

void AX50DeviceReportsReaderWorker::onReportStored(int reportId)
{
    emit deviceReportDataSaved(reportId);
    m_reportIdsToDownload.removeOne(reportId);
    dropPending(reportId);
    // The row is in: the saved range is written even after a stop, or the
    // report would be collected and stored again.
    QVariantMap patch;
    // With a saved range of 20 to 50, report 19 makes 19 the lowest id, 51 makes 51 the highest,
    // and 30 changes nothing, so no configuration is written for it. A highest id that was never
    // saved counts as 0.
    if (!isNull(m_lowestSavedReportId) && reportId < m_lowestSavedReportId.toInt()) {
        m_lowestSavedReportId = reportId;
        patch = MappingHelper::setValue({}, ReportsConfigPath.arg(m_lowestReportIdKey), reportId);
        qCDebug(lcAX50ReportsWorker).noquote() << QStringLiteral("saving lowest report id: %1").arg(reportId);
    } else if (m_highestSavedReportId.toInt() >= reportId) {
        m_storingReportIds.remove(reportId);
        if (!m_stopped)
            m_timer->start();
        return;
    } else {
        m_highestSavedReportId = reportId;
        patch = MappingHelper::setValue({}, ReportsConfigPath.arg(m_highestReportIdKey), reportId);
        qCDebug(lcAX50ReportsWorker).noquote() << QStringLiteral("saving highest report id: %1").arg(reportId);
    }
    if (m_device.isNull()) {
        m_storingReportIds.remove(reportId);
        qCCritical(lcAX50ReportsWorker) << "cannot save the report range, device pointer is null";
        return;
    }
    // Until the range is saved a configuration read may still miss it: the
    // id stays marked as being stored so that it is not collected again.
    m_device->setConfigTree(patch, this, [this, reportId] {
        m_storingReportIds.remove(reportId);
        emit deviceReportsLastSavedChanged(reportId);
        // The next cycle waits for the saved range, so that its configuration read already finds
        // the new id.
        if (!m_stopped)
            m_timer->start();
    });
}

void AX50DeviceReportsReaderWorker::onRequestError(QNetworkReply *reply)
{
    if (m_stopped)
        return;
    const QUrl url = reply->url();
    const QString urlText = url.toString();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    qCInfo(lcAX50ReportsWorker).noquote() << QStringLiteral("%1 with error code: %2  while fetching reports: %3")
                                                 .arg(reply->errorString(), status.isValid() ? status.toString() : QString(),
                                                      urlText);
    const QUrlQuery query(url);
    // The exact path keeps list and PDF requests out; without a report id there is no row to store
    // an error for.
    const bool reportRequest = url.path() == QLatin1String("/api/json/report") && query.hasQueryItem(QStringLiteral("id"));
    const int reportId = query.queryItemValue(QStringLiteral("id")).toInt();
    // A 200 answer cut off after its header (deadline, size cap, connection
    // dropped) is no refusal: the report waits for a later cycle. Only one
    // that arrived whole and did not parse is stored without data.
    if (reportRequest && status.toInt() == 404) {
        // The device does not have this report. It gets a placeholder row with status 404 and
        // counts as collected, or it would block the front of the queue on every cycle.
        emit reportDownloadError(reportId, status.toString(), reply);
    } else if (reportRequest && status.toInt() == 200 && reply->error() == QNetworkReply::NoError) {
        emit reportDownloadError(reportId, QStringLiteral("malforned json"), reply);
    } else if (!m_stopped) {
        // Covers failed lists, timeouts and other status codes; a queued report stays queued. A
        // followed page that fails finds the timer stopped, and without this start no further
        // cycle would come.
        m_timer->start();
    }
}

void AX50DeviceReportsReaderWorker::processReportDownloadError(int reportId, QString status, QNetworkReply *reply)
{
    if (m_pdfStorageOption)
        downloadPDFwithDefaultInformation(reportId, status, reply);
    else
        storeReportPlaceholder(reportId, status);
}

void AX50DeviceReportsReaderWorker::downloadPDFwithDefaultInformation(int reportId, QString status,
                                                                      QNetworkReply *reply)
{
    Q_UNUSED(reply);
    // The row goes first and does not depend on the PDF: the later PDF signals carry an empty map,
    // which both of their handlers ignore.
    storeReportPlaceholder(reportId, status);
    if (m_device.isNull())
        return;
    // With no report data to build a file name from, the serial and the report id have to do.
    const QVariant serial = m_device->value(QStringLiteral("info.sn"));
    m_endpoint->getReportPDFWithDefaultInformation(serial, m_deviceUrl, reportId);
}

void AX50DeviceReportsReaderWorker::storeReportPlaceholder(int reportId, QString status)
{
    qCInfo(lcAX50ReportsWorker).noquote()
        << QStringLiteral("Could not store report in device data. report: %1 status: %2").arg(reportId).arg(status);
    // The row has an empty JSON object as its data, the error as status, and the current time in
    // milliseconds since 1970 as text.
    const QVariantMap row{{QStringLiteral("id"), reportId},
                          {QStringLiteral("reportData"), QStringLiteral("{}")},
                          {QStringLiteral("status"), status},
                          {QStringLiteral("tAdd"), QString::number(QDateTime::currentMSecsSinceEpoch())}};
    // Takes the same way as a full report, so the saved range moves past this id and it is not
    // fetched again.
    updateDeviceData(MappingHelper::setValue({}, ReportsValuePath, QVariantList{row}), reportId);
}
