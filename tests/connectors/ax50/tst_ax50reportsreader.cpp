/*
 * Runs a reports reader in this process against a simulator started with command-line switches,
 * then compares three records of the run: the requests the simulator saw, the signals the reader
 * sent and the rows and files it left behind. Each reader test makes its device first, starts the
 * simulator, builds a reader, attaches signal spies and then starts it, so that no early signal is
 * missed. The simulator object and the network manager are shared by the tests, while the
 * documents folder and the captured log are renewed before each run. Since the reader works on a
 * timer, results are awaited with timeouts, and absences are checked after a deliberate wait.
 */
#include "ax50devicefixture.h"
#include "ax50devicereportsendpoint.h"
#include "ax50devicereportsreaderworker.h"
#include "ax50deviceaddress.h"
#include "ax50simprocess.h"
#include "localrestrequesthandler.h"
#include "logcapture.h"
#include "systemhelper.h"
#include "testprocess.h"
#include "testsupport.h"
#include "unstoredrows.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace AX50DeviceFixture;

namespace {
// Milliseconds between two cycles of the reader. Waits and simulator delays are worked out from
// it, so a change here shifts them too: 3 * Cycle + 200 is 650 ms.
constexpr int Cycle = 150;

// Ids of the report requests the simulator saw, in order.
QList<int> reportRequests(AX50SimProcess &sim)
{
    // The question mark in the searched text keeps the requests for reportlist and reportpdf out,
    // as their paths also begin with "/api/json/report".
    QList<int> ids;
    for (const QString &request : sim.requests(QStringLiteral("/api/json/report?")))
        ids << QUrlQuery(QUrl(request)).queryItemValue(QStringLiteral("id")).toInt();
    return ids;
}

// Tokens of the list requests of the first cycle: up to the first report
// request or the next cycle's first page.
QList<int> listTokensBeforeFirstReport(AX50SimProcess &sim)
{
    // A first page is asked for without a token; the missing value converts to 0, so 0 stands for
    // it in the result. The requests reportlist, reportlist?token=90, report?id=91 give {0, 90}.
    QList<int> tokens;
    for (const QString &request : sim.requests(QStringLiteral("/api/json/"))) {
        if (request.startsWith(QLatin1String("/api/json/report?")))
            break;
        if (request.startsWith(QLatin1String("/api/json/reportlist"))) {
            const int token = QUrlQuery(QUrl(request)).queryItemValue(QStringLiteral("token")).toInt();
            // A second 0 can only be the start of another cycle. Without this stop, a run that
            // fetches no report would collect the first page again for each cycle that went by.
            if (token == 0 && !tokens.isEmpty())
                break;
            tokens << token;
        }
    }
    return tokens;
}

} // namespace

// The reports reader against the simulated device and a real device: which
// pages it asks for, which reports it fetches in which order, what it stores.
class TestAX50ReportsReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls initTestCase once, and init and cleanup around every test function and every
    // data row. A slot ending in _data supplies the rows for the slot of the same name.
    void initTestCase();
    void init();
    void cleanup();
    void paging_data();
    void paging();
    void failedReportsBecomePlaceholders();
    void cutOffReportsWaitForALaterCycle_data();
    void cutOffReportsWaitForALaterCycle();
    void pdfFilesOnlyWhileAllowed();
    void pdfFailuresAreBounded_data();
    void pdfFailuresAreBounded();
    void slowPdfIsDownloadedAndStoredOnce();
    void pdfAttemptsStartAfreshAfterAStop();
    void everyPdfRequestGetsOneAnswer();
    void answerForAReportNoLongerWantedIsDropped();
    void stopDropsLateAnswers_data();
    void stopDropsLateAnswers();
    void endlessReportListIsCapped();
    void reportsCountOnlyOnceStored_data();
    void reportsCountOnlyOnceStored();

private:
    // The reader is given a raw pointer to the device, so the device has to outlive it. The tests
    // declare the device first, and locals are destroyed in reverse order.
    std::unique_ptr<AX50DeviceReportsReaderWorker> newReader(Device *device);

    // One manager serves all readers and endpoints made here. As a member of the test object it
    // outlives the locals that use it.
    QNetworkAccessManager m_manager;
    // Started by the tests with their own switches and stopped in cleanup(), so no simulator state
    // is carried from one data row to the next.
    AX50SimProcess m_sim;
    // Replaced in init(); letting go of the old object deletes its folder with everything in it,
    // so file counts start from nothing.
    std::unique_ptr<QTemporaryDir> m_documents;
};

// A skip in this slot skips the whole test object, so none of the tests below runs outside a
// private network namespace.
void TestAX50ReportsReader::initTestCase()
{
    if (!TestSupport::insideOwnNetworkNamespace())
        QSKIP("serves on port 80 of a test address: runs only inside a network namespace of its own");
    LogCapture::install();
    // A proxy set up on the machine could otherwise take the requests meant for the simulator's
    // address.
    m_manager.setProxy(QNetworkProxy::NoProxy);
}

// Counts of log lines and files are compared exactly in the tests, so both have to start empty for
// every data row. The variable has to point to the new folder before a reader stores a PDF,
// because the tests look for the files below it.
void TestAX50ReportsReader::init()
{
    LogCapture::clear();
    m_documents = std::make_unique<QTemporaryDir>();
    qputenv("ZVXDOCUMENTSDIR", m_documents->path().toUtf8());
}

// This also runs when a check has failed and left the test function early, so the next row can
// start its own simulator.
void TestAX50ReportsReader::cleanup()
{
    m_sim.stop();
}

// Builds a reader with short delays and leaves it stopped. The caller can then attach spies, allow
// PDFs or change a delay before calling start().
std::unique_ptr<AX50DeviceReportsReaderWorker> TestAX50ReportsReader::newReader(Device *device)
{
    auto reader = std::make_unique<AX50DeviceReportsReaderWorker>(&m_manager, Cycle, nullptr);
    reader->setPageDelay(10);
    reader->endpoint()->listHandler()->setRetryDelay(10);
    reader->endpoint()->reportHandler()->setRetryDelay(10);
    // Far from the PDF delays the tests use; a test of the deadline sets its own.
    reader->endpoint()->setPdfDeadline(10000);
    reader->setDevice(device, AX50::deviceUrl(QStringLiteral("192.0.2.2")));
    return reader;
}

// In listTokens 0 is the first page, and a token T leads to the page whose newest id is T. An
// invalid QVariant for highest or lowest means that this end of the range is not saved. The reader
// may go on past firstReports, so that column holds just the beginning of what it fetches.
void TestAX50ReportsReader::paging_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QVariant>("highest");
    QTest::addColumn<QVariant>("lowest");
    QTest::addColumn<QList<int>>("listTokens");
    QTest::addColumn<QList<int>>("firstReports");
    QTest::addColumn<QVariantMap>("rangeAfter");

    // With ten ids a page, the first page holds 91-100 and token 90 leads to 81-90. For a saved
    // highest of 90 the first page is all new, so the second is read as well; it reaches 90 and
    // ends the walk.
    const QStringList hundred{"--reports", "1-100", "--page-size", "10"};
    QTest::newRow("newer reports on the first page") << hundred << QVariant(90) << QVariant()
        << QList<int>{0, 90} << QList<int>{91, 92, 93} << QVariantMap{{"highestReportId", 93}};
    // The pages are 21-30, 11-20 and 1-10. Only the third reaches the saved highest of 5, and
    // fetching then starts with the oldest new report, 6.
    QTest::newRow("newer reports over three pages") << QStringList{"--reports", "1-30", "--page-size", "10"}
        << QVariant(5) << QVariant() << QList<int>{0, 20, 10} << QList<int>{6, 7, 8}
        << QVariantMap{{"highestReportId", 8}};
    // The first page already contains the saved highest, so there is nothing to follow and no
    // report to ask for.
    QTest::newRow("nothing newer than the highest") << hundred << QVariant(100) << QVariant()
        << QList<int>{0} << QList<int>{} << QVariantMap{{"highestReportId", 100}};
    // Nothing is new above 100, so the reader jumps straight to token 50 and walks down to the
    // page 1-10. History is fetched newest first, 49 before 48, so the saved range grows downwards
    // without a gap.
    QTest::newRow("older reports below a lowest of 50") << hundred << QVariant(100) << QVariant(50)
        << QList<int>{0, 50, 40, 30, 20, 10} << QList<int>{49, 48, 47}
        << QVariantMap{{"highestReportId", 100}, {"lowestReportId", 47}};
    // The first page reaches down to 91 and so already shows 94 to 91. The walk goes on with that
    // page's own token, 90, instead of jumping to 95.
    QTest::newRow("older reports below a lowest of 95") << hundred << QVariant(100) << QVariant(95)
        << QList<int>{0, 90, 80, 70, 60, 50, 40, 30, 20, 10} << QList<int>{94, 93, 92}
        << QVariantMap{{"highestReportId", 100}, {"lowestReportId", 92}};
    // No id lies below 1, so a full history costs one list request per cycle.
    QTest::newRow("nothing older than a lowest of 1") << hundred << QVariant(100) << QVariant(1)
        << QList<int>{0} << QList<int>{} << QVariantMap{{"highestReportId", 100}, {"lowestReportId", 1}};
    // Without a saved range the pages 16-25, 6-15 and 1-5 are all read before the first fetch.
    // Starting with 1 lets the highest id alone describe what has been collected, so no lowest is
    // saved.
    QTest::newRow("new device takes its history oldest first")
        << QStringList{"--reports", "1-25", "--page-size", "10"} << QVariant() << QVariant()
        << QList<int>{0, 15, 5} << QList<int>{1, 2, 3} << QVariantMap{{"highestReportId", 3}};
    // The first page already lists 1-5, and token 5 would lead back to the same ids. Following it
    // would ask for that page again and again.
    QTest::newRow("a token that does not lead down is not followed")
        << QStringList{"--reports", "1-5", "--last-token", "5"} << QVariant() << QVariant()
        << QList<int>{0} << QList<int>{1, 2, 3} << QVariantMap{{"highestReportId", 3}};
    // The entry "abc" is passed over without spoiling the page: 7, 8 and 9 are still read from
    // their text form and fetched.
    QTest::newRow("ids as text, one not a number")
        << QStringList{"--reports", "7-9", "--ids-as-text", "1", "--list-extra", "abc"} << QVariant() << QVariant()
        << QList<int>{0} << QList<int>{7, 8, 9} << QVariantMap{{"highestReportId", 9}};
}

// The saved range is written before the reader exists, so its first cycle already works from it.
// The order of requests is then checked on the simulator's side and the order of storing on the
// reader's side.
void TestAX50ReportsReader::paging()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QVariant, highest);
    QFETCH(QVariant, lowest);
    QFETCH(QList<int>, listTokens);
    QFETCH(QList<int>, firstReports);
    QFETCH(QVariantMap, rangeAfter);

    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(setReportRange(device.get(), highest, lowest));
    QVERIFY(m_sim.start(simArguments));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    QSignalSpy lists(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportListResponseReceived);
    reader->start();

    if (firstReports.isEmpty()) {
        // A few cycles go by without any report.
        QTRY_VERIFY_WITH_TIMEOUT(lists.size() >= 4, 10000);
        QCOMPARE(reportRequests(m_sim), QList<int>{});
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(saved.size() >= firstReports.size(), 15000);
        // Stopped before comparing, so that the lists hold still. More reports than expected may
        // be in by now, hence the comparison of the leading entries only.
        reader->stop();
        QCOMPARE(reportRequests(m_sim).mid(0, firstReports.size()), firstReports);
        QList<int> savedIds;
        for (const QList<QVariant> &arguments : std::as_const(saved))
            savedIds << arguments.first().toInt();
        QCOMPARE(savedIds.mid(0, firstReports.size()), firstReports);
    }
    // Needed for the rows without reports, where the reader is still running; in the other branch
    // it has been stopped already.
    reader->stop();
    QCOMPARE(listTokensBeforeFirstReport(m_sim), listTokens);
    // The saved range (the last write may still be under way).
    QTRY_COMPARE_WITH_TIMEOUT(reportRange(device.get()).value("highestReportId").toInt(),
                              rangeAfter.value("highestReportId").toInt(), 5000);
    const QVariantMap range = reportRange(device.get());
    QVERIFY(range.value("highestReportId").toInt() >= rangeAfter.value("highestReportId").toInt());
    // Older reports may have been stored beyond the expected ones, so the lowest id may lie
    // further down. Where no history below a lowest id was walked, the value has to stay unset.
    if (rangeAfter.contains("lowestReportId"))
        QVERIFY(range.value("lowestReportId").toInt() <= rangeAfter.value("lowestReportId").toInt());
    else
        QVERIFY(range.value("lowestReportId").isNull());
}

// The device's "reports" table refuses rows with that message (as a full
// disk does, say), or, with an empty one, takes them again. Runs after every
// request the device's store has so far.
bool setReportsRefusal(Device *device, const QString &refusal)
{
    (void)rows(device, QStringLiteral("reports"));
    // The store's own database file is opened from a second process. Its name carries the device's
    // uuid in braces.
    const QString path = SystemHelper::configurationBasePath()
        + QStringLiteral("/cache-%1.db").arg(device->uuid().toString(QUuid::WithBraces));
    TestProcess process;
    // The timeout lets sqlite3 wait up to five seconds for a lock held by the store instead of
    // failing at once. RAISE(ABORT) hands the refusal text to the failing insert as its error
    // message. The text goes into a quoted SQL string, so it must not contain a single quote.
    // Refusing and allowing have to alternate: creating a trigger that exists, or dropping one
    // that does not, is an error.
    process.start("sqlite3", {"-cmd", ".timeout 5000", path,
                              !refusal.isEmpty() ? QStringLiteral("CREATE TRIGGER reportsRefused BEFORE INSERT ON reports "
                                                                  "BEGIN SELECT RAISE(ABORT, '%1'); END;")
                                                       .arg(refusal)
                                                 : QStringLiteral("DROP TRIGGER reportsRefused;")});
    return process.waitForFinished(TestProcess::WaitMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void TestAX50ReportsReader::reportsCountOnlyOnceStored_data()
{
    // The text comes back as the database error of the insert. It is all that differs in the
    // set-up of the two rows, so the reader's different behaviour follows from the message.
    QTest::addColumn<QString>("refusal");
    // Whether report 4 is fetched again while refused.
    QTest::addColumn<bool>("fetchedAgain");
    // The row waits for room.
    QTest::newRow("a full disk") << "database or disk is full" << false;
    // The row is given up: the report is not collected and is fetched again.
    QTest::newRow("a refusal that does not heal") << "refused for a test" << true;
}

// Reports 1-3 are stored; the table refuses rows; the device offers 4-6;
// the table takes rows again. A report counts as collected (the saved range
// moves) only once its row is in the table, never when its row is given
// up, so 4-6 reach it afterwards, in order, each once.
void TestAX50ReportsReader::reportsCountOnlyOnceStored()
{
    QFETCH(QString, refusal);
    QFETCH(bool, fetchedAgain);
    // Short pauses let several refused attempts fit into the test. The setting is static and would
    // carry over into later tests, so the guard puts it back even when a failed check returns
    // early.
    UnstoredRows::setRetryPauses(50, 200);
    const auto restore = qScopeGuard([] { UnstoredRows::setRetryPauses(0, 0); });
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start({"--reports", "1-3"}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 3, 15000);
    // The range is saved after the signal has been sent, so it is awaited separately.
    QTRY_COMPARE_WITH_TIMEOUT(reportRange(device.get()).value("highestReportId").toInt(), 3, 5000);

    // The refusal has to be in place before the simulator offers 4-6; otherwise report 4 could
    // slip into the table first.
    QVERIFY(setReportsRefusal(device.get(), refusal));
    QVERIFY(m_sim.set(QStringLiteral("reports"), QStringLiteral("1-6")));
    // Report 4 is fetched and its row refused, more than once.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(QStringLiteral("Failed to insert 1 of 1 rows"), QStringLiteral("reports")) >= 3,
                             15000);
    if (fetchedAgain)
        QVERIFY(reportRequests(m_sim).count(4) >= 2);
    else
        QCOMPARE(reportRequests(m_sim).count(4), 1);
    // Three refused inserts later, neither the signal count, the saved range nor the table may
    // have moved. A range already at 4 would make the reader pass over a report that has no row.
    QCOMPARE(saved.size(), 3);
    QCOMPARE(reportRange(device.get()).value("highestReportId").toInt(), 3);
    QCOMPARE(rows(device.get(), QStringLiteral("reports")).size(), 3);

    QVERIFY(setReportsRefusal(device.get(), QString()));
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 6, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(reportRange(device.get()).value("highestReportId").toInt(), 6, 5000);
    reader->stop();
    QList<int> ids;
    for (const QVariant &row : rows(device.get(), QStringLiteral("reports")))
        ids << row.toMap().value("id").toInt();
    // Comparing the full list shows order and completeness, and also that the repeated attempts
    // left no second row for any report.
    QCOMPARE(ids, (QList<int>{1, 2, 3, 4, 5, 6}));
}

// A report that was answered, but with an error or with something that is not JSON, is stored with
// the reason as its status. Without such a row, report 2 would hold back 3 and 4 in every cycle.
void TestAX50ReportsReader::failedReportsBecomePlaceholders()
{
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start({"--reports", "1-4", "--report-special", "2:404,3:html"}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->start();
    // Four signals for two good reports: a stored placeholder is announced just like a real
    // report.
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 4, 15000);
    reader->stop();

    const QVariantList stored = rows(device.get(), QStringLiteral("reports"));
    QCOMPARE(stored.size(), 4);
    // The third text is compared letter for letter with what is stored, so its spelling has to
    // stay in step with the reader.
    const QStringList expectedStatus{"200", "404", "malforned json", "200"};
    for (int i = 0; i < 4; ++i) {
        const QVariantMap row = stored.at(i).toMap();
        QCOMPARE(row.value("id").toInt(), i + 1);
        QCOMPARE(row.value("status").toString(), expectedStatus.at(i));
    }
    QCOMPARE(stored.at(1).toMap().value("reportData").toString(), QStringLiteral("{}"));
    QVERIFY(stored.at(0).toMap().value("reportData").toString().contains("\"lot\":1"));
    // Every report was asked for once: the reader moved on after each.
    QCOMPARE(reportRequests(m_sim), (QList<int>{1, 2, 3, 4}));
    QCOMPARE(reportRange(device.get()).value("highestReportId").toInt(), 4);
    QCOMPARE(filesBelow(m_documents->path()), QStringList{}); // PDFs not allowed
}

// Both rows end in a body that did not arrive whole, once because of the connection and once
// because of the size cap.
void TestAX50ReportsReader::cutOffReportsWaitForALaterCycle_data()
{
    QTest::addColumn<QString>("special");
    QTest::newRow("connection dropped halfway through the body") << QStringLiteral("cut");
    QTest::newRow("larger than the size cap") << QStringLiteral("huge");
}

void TestAX50ReportsReader::cutOffReportsWaitForALaterCycle()
{
    // The 200 header arrived, the rest did not: no placeholder, the report
    // is asked for again until it arrives whole.
    QFETCH(QString, special);
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start({"--reports", "1-3", "--report-special", "2:" + special}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->start();
    // Three requests show that the report is taken up again in later cycles, not just tried once
    // more.
    QTRY_VERIFY_WITH_TIMEOUT(reportRequests(m_sim).count(2) >= 3, 15000);
    // Report 3 is on offer but is not stored ahead of 2. A saved highest of 3 would count 2 as
    // collected, and it would not be asked for again.
    QTRY_COMPARE_WITH_TIMEOUT(reportRange(device.get()).value("highestReportId").toInt(), 1, 5000);
    QCOMPARE(rows(device.get(), QStringLiteral("reports")).size(), 1);
    QVERIFY(reader->pendingReportIds().contains(2));

    // An empty value takes the special treatment away, so report 2 is now served normally.
    QVERIFY(m_sim.set(QStringLiteral("report-special"), QString()));
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 3, 15000);
    reader->stop();
    const QVariantList stored = rows(device.get(), QStringLiteral("reports"));
    QCOMPARE(stored.size(), 3);
    const QVariantMap second = stored.at(1).toMap();
    QCOMPARE(second.value("id").toInt(), 2);
    QCOMPARE(second.value("status").toString(), QStringLiteral("200"));
    QVERIFY(second.value("reportData").toString().contains("\"lot\":2"));
    QTRY_COMPARE_WITH_TIMEOUT(reportRange(device.get()).value("highestReportId").toInt(), 3, 5000);
}

// Serial and program name end up in the file path, so the test uses values with path characters.
// The slash and the backslash become underscores, as does a leading dot: "../x" turns into "_._x",
// "/abs" into "_abs" and "a\b" into "a_b", which keeps the files below the documents folder.
void TestAX50ReportsReader::pdfFilesOnlyWhileAllowed()
{
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(setValues(device.get(), fromJson(R"({"deviceData": {"children": {"info": {"children": {"sn": {"value": "a\\b"}}}}}})")));
    QVERIFY(m_sim.start({"--reports", "1-3", "--report-special", "2:404", "--device-sn", "../x", "--program-name", "/abs"}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    // Allowed before the reader starts: applies to the first report.
    reader->setPDFStorageOption(true);
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 2, 15000);
    // Switched off after the second row is in, so report 3 is still stored but without a PDF.
    reader->setPDFStorageOption(false);
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 3, 15000);
    reader->stop();
    // Leaves time for a file that is still being written to appear, so that one too many would be
    // noticed.
    QTest::qWait(100);

    // Report 1 with its data, report 2 (404) with the device's own serial;
    // report 3 came after PDFs were forbidden.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy/MM/"));
    // A 404 report brings no date and no program name, so its file gets today's date and
    // "unknown". Report 1 carries its own date, which gives the folder 2024/03 and the name part
    // 03-05-2024.
    const QString todayName = QDate::currentDate().toString(QStringLiteral("MM-dd-yyyy"));
    QStringList expected{QStringLiteral("Kalvo/_._x/2024/03/000001-_abs-03-05-2024.pdf"),
                         QStringLiteral("Kalvo/a_b/") + today + QStringLiteral("000002-unknown-") + todayName
                             + QStringLiteral(".pdf")};
    expected.sort();
    // Joined into one string so that a failure prints the complete lists, not just the first entry
    // that differs.
    QCOMPARE(filesBelow(m_documents->path()).join(QLatin1Char(' ')), expected.join(QLatin1Char(' ')));
    // After sorting, the first entry is the file of report 1, because the underscore comes before
    // the letter a.
    QFile pdf(m_documents->filePath(expected.first()));
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    QVERIFY(pdf.readAll().startsWith("%PDF"));
    // No folder the reader made is open to other users.
    QDirIterator folders(m_documents->path(), QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        const QFileInfo folder(folders.next());
        QVERIFY2(!(folder.permissions() & (QFileDevice::WriteOther | QFileDevice::ReadOther)), qPrintable(folder.filePath()));
    }
    const QVariantList stored = rows(device.get(), QStringLiteral("reports"));
    QCOMPARE(stored.size(), 3);
    QCOMPARE(reportRequests(m_sim), (QList<int>{1, 2, 3}));
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/reportpdf")).size(), 2);
}

// The column logged holds the message expected for every failed attempt, and pdfDeadline is in
// milliseconds. All rows but the trickling one use a deadline far too long to play a part.
void TestAX50ReportsReader::pdfFailuresAreBounded_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<bool>("blockFolder");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("pdfDeadline");
    QTest::newRow("empty PDF") << QStringList{"--pdf-mode", "empty"} << false << QStringLiteral("Failed to download pdf")
                               << 10000;
    QTest::newRow("PDF not found") << QStringList{"--pdf-mode", "404"} << false
                                   << QStringLiteral("Failed to download pdf") << 10000;
    QTest::newRow("folder cannot be made") << QStringList{} << true << QStringLiteral("Could not create the folder")
                                           << 10000;
    QTest::newRow("fails twice, then arrives") << QStringList{"--pdf-fail", "2"} << false
                                               << QStringLiteral("Failed to download pdf") << 10000;
    // About four seconds for the whole answer.
    QTest::newRow("trickles past its deadline") << QStringList{"--trickle", "20", "--trickle-path", "/api/json/reportpdf"}
        << false << QStringLiteral("no complete answer within 1000 ms") << 1000;
    // Compressed PDFs are refused as they come, never inflated (1 MiB each
    // here; the cap would only see them inflated).
    const QString compressed = QStringLiteral("answer in content encoding gzip, which was not asked for");
    for (const char *ratio : {"15", "35"}) {
        QTest::addRow("gzip %s:1", ratio)
            << QStringList{"--gzip-ratio", ratio, "--gzip-size", "1048576", "--gzip-path", "/api/json/reportpdf"}
            << false << compressed << 10000;
    }
}

void TestAX50ReportsReader::pdfFailuresAreBounded()
{
    QFETCH(QStringList, simArguments);
    QFETCH(bool, blockFolder);
    QFETCH(QString, logged);
    QFETCH(int, pdfDeadline);
    // Only the row that fails twice ends with a stored file; the expected counts, status and files
    // below depend on this.
    const bool arrives = simArguments.contains("--pdf-fail");
    // A plain file takes the name of the folder the reader needs, so the folder cannot be created,
    // whatever rights the test runs with.
    if (blockFolder) {
        QFile blocker(m_documents->filePath(QStringLiteral("Kalvo")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start(QStringList{"--reports", "1-2"} + simArguments));
    auto reader = newReader(device.get());
    // Replaces the long deadline set by newReader(), before the first PDF is asked for.
    reader->endpoint()->setPdfDeadline(pdfDeadline);
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->setPDFStorageOption(true);
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 2, 15000);
    reader->stop();

    // Report 1 is asked for once per cycle until its PDF is in or given up.
    QCOMPARE(reportRequests(m_sim).mid(0, 3), (QList<int>{1, 1, 1}));
    // Each of the two reports is counted by itself: with two failures before success that makes 2
    // * 2 = 4 messages, otherwise two times the full number of attempts.
    QCOMPARE(LogCapture::count(logged), 2 * (arrives ? 2 : AX50DeviceReportsReaderWorker::PdfAttempts));
    const QVariantList stored = rows(device.get(), QStringLiteral("reports"));
    QCOMPARE(stored.size(), 2);
    // Giving up the PDF does not give up the report: its data is kept and just the status tells of
    // the missing file.
    for (const QVariant &row : stored) {
        QCOMPARE(row.toMap().value("status").toString(), arrives ? QStringLiteral("200") : QStringLiteral("pdf failed"));
        QVERIFY(row.toMap().value("reportData").toString().contains("\"lot\""));
    }
    // With the blocked folder, the single file found is the blocker itself.
    QCOMPARE(filesBelow(m_documents->path()).size(), arrives ? 2 : (blockFolder ? 1 : 0));
    // Every request, lists and reports as well as PDFs, asks for the answer as it is.
    QVERIFY(m_sim.count(QStringLiteral("ENC ")) > 0);
    // Both counts being equal means that no request named any other encoding; the check above
    // makes sure that there were requests to count.
    QCOMPARE(m_sim.count(QStringLiteral("ENC identity")), m_sim.count(QStringLiteral("ENC ")));
}

void TestAX50ReportsReader::slowPdfIsDownloadedAndStoredOnce()
{
    // Each PDF takes longer than three cycles.
    auto device = startedDevice();
    QVERIFY(device);
    // The delay is 3 * 150 + 200 = 650 ms, while three cycles take 450 ms. Several cycles thus
    // fall due during one download, and none of them may ask for the same report's PDF again.
    QVERIFY(m_sim.start({"--reports", "1-3", "--pdf-delay", QString::number(3 * Cycle + 200)}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->setPDFStorageOption(true);
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 3, 20000);
    QTest::qWait(4 * Cycle); // nothing further may follow
    reader->stop();

    // One download per report, one row per report.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/reportpdf")),
             (QStringList{"/api/json/reportpdf?id=1", "/api/json/reportpdf?id=2", "/api/json/reportpdf?id=3"}));
    QCOMPARE(saved.size(), 3);
    // A second row would show here even if its signal had been missed.
    const QVariantList stored = rows(device.get(), QStringLiteral("reports"));
    QCOMPARE(stored.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(stored.at(i).toMap().value("id").toInt(), i + 1);
    QCOMPARE(filesBelow(m_documents->path()).size(), 3);
    QCOMPARE(reportRange(device.get()).value("highestReportId").toInt(), 3);
}

void TestAX50ReportsReader::pdfAttemptsStartAfreshAfterAStop()
{
    // A stop (an address change) forgets the failed attempts counted so far.
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start({"--reports", "1", "--pdf-mode", "404"}));
    auto reader = newReader(device.get());
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    reader->setPDFStorageOption(true);
    reader->start();
    // Waits for the first failure only, so that the stop falls before the attempts are used up.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(QStringLiteral("pdf of report 1 failed")) >= 1, 15000);
    reader->stop();
    // Confirms that the report was not given up before the stop; otherwise the second run would
    // have nothing to count.
    QCOMPARE(saved.size(), 0);

    // The counts below are then those of the second run alone.
    LogCapture::clear();
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 15000);
    reader->stop();
    // The message carries the running number, so a counter kept across the stop would go on with 2
    // and this line would be absent.
    QCOMPARE(LogCapture::count(QStringLiteral("pdf of report 1 failed 1 time(s)")), 1);
    QCOMPARE(LogCapture::count(QStringLiteral("gives up the pdf of report 1 after %1 attempts")
                                   .arg(AX50DeviceReportsReaderWorker::PdfAttempts)),
             1);
    // value(0) yields an empty entry if there is no row, so the comparison fails cleanly instead
    // of stopping the program.
    QCOMPARE(rows(device.get(), QStringLiteral("reports")).value(0).toMap().value("status").toString(),
             QStringLiteral("pdf failed"));
}

// Uses the endpoint without a reader, so no cycle or retry blurs the picture: two calls have to
// give two signals in total, one of each kind.
void TestAX50ReportsReader::everyPdfRequestGetsOneAnswer()
{
    QVERIFY(m_sim.start({"--reports", "1-2"}));
    AX50DeviceReportsEndpoint endpoint(&m_manager, nullptr);
    QSignalSpy downloaded(&endpoint, &AX50DeviceReportsEndpoint::reportPDFDownloaded);
    QSignalSpy failed(&endpoint, &AX50DeviceReportsEndpoint::reportPDFFailed);
    const QUrl url = AX50::deviceUrl(QStringLiteral("192.0.2.2"));
    endpoint.getReportPDF(url, {{"lot", 1}}, 1);
    // One PDF at a time: the second is refused at once, and says so.
    endpoint.getReportPDFWithDefaultInformation(QStringLiteral("AX50-0001"), url, 2);
    // Checked without returning to the event loop, so the refusal has to be signalled from within
    // the call itself. The second argument of both signals is the report id.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(1).toInt(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(downloaded.size(), 1, 10000);
    QCOMPARE(downloaded.at(0).at(1).toInt(), 1);
    QCOMPARE(failed.size(), 1);
    // The refused request was not queued either: the device saw just the one for report 1.
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/reportpdf")), QStringList{"/api/json/reportpdf?id=1"});
    QCOMPARE(filesBelow(m_documents->path()).size(), 1);
}

void TestAX50ReportsReader::answerForAReportNoLongerWantedIsDropped()
{
    // An answer for an id that is not (or no longer) pending fetches no PDF:
    // the file would have no row.
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start({"--reports", "7"}));
    auto reader = newReader(device.get());
    reader->setPDFStorageOption(true);
    // Hands an answer over directly to a reader that has not been started, so no id is pending.
    // PDFs are allowed, which leaves the missing id as the only reason not to fetch one.
    reader->processReportDownloaded(fromJson(R"({"name": "Report", "object": {"lot": 7}})"), 7);
    QVERIFY(!reader->endpoint()->pdfDownloadInFlight());
    QCOMPARE(LogCapture::count(QStringLiteral("drops the answer for report 7")), 1);
    QCOMPARE(rows(device.get(), QStringLiteral("reports")), QVariantList{});
}

// Each row stops the reader at a different stage. The delays of 400 ms are long enough to stop in
// the middle and short enough for the late answer to fall into the wait of 1000 ms that follows.
void TestAX50ReportsReader::stopDropsLateAnswers_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::addColumn<QString>("stopAt");   // stop once the simulator saw this request
    QTest::addColumn<bool>("pdf");
    QTest::newRow("report list under way") << QStringList{"--slow", "400"} << "REQ /api/json/reportlist" << false;
    QTest::newRow("report under way") << QStringList{"--slow", "400"} << "REQ /api/json/report?" << false;
    QTest::newRow("pdf under way") << QStringList{"--pdf-delay", "400"} << "REQ /api/json/reportpdf" << true;
    // The simulator does not listen, so the list request fails and a retry is scheduled; with no
    // request to wait for, stopAt stays empty.
    QTest::newRow("retry pending") << QStringList{"--listen", "0"} << QString() << false;
}

void TestAX50ReportsReader::stopDropsLateAnswers()
{
    QFETCH(QStringList, simArguments);
    QFETCH(QString, stopAt);
    QFETCH(bool, pdf);
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(m_sim.start(QStringList{"--reports", "1"} + simArguments));
    auto reader = newReader(device.get());
    // The 10 ms from newReader() would leave hardly any time to stop between the scheduling of the
    // retry and its sending. At 300 ms it would still fall due within the later wait.
    reader->endpoint()->listHandler()->setRetryDelay(300);
    QSignalSpy saved(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportDataSaved);
    QSignalSpy lists(reader.get(), &AX50DeviceReportsReaderWorker::deviceReportListResponseReceived);
    reader->setPDFStorageOption(pdf);
    reader->start();
    if (stopAt.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(QStringLiteral("retrying...")) >= 1, 5000);
    else
        QVERIFY(m_sim.waitFor(stopAt, 10000));
    // Answers that arrived before the stop are legitimate, so later counts are compared with this
    // number instead of zero.
    const qsizetype listsBefore = lists.size();
    reader->stop();
    const int retriesBefore = LogCapture::count(QStringLiteral("retrying..."));
    QVERIFY(!reader->isTimerActive());
    // The device can be reached again, so a retry that survived the stop would now show up among
    // its requests.
    if (stopAt.isEmpty())
        QVERIFY(m_sim.set(QStringLiteral("listen"), QStringLiteral("1")));
    // Clears what was asked before the stop; any request found after the wait was sent by a reader
    // that should be idle.
    m_sim.forgetRequests();
    QTest::qWait(1000);

    // The answer under way is dropped and the retry is not sent.
    QCOMPARE(lists.size(), listsBefore);
    QCOMPARE(LogCapture::count(QStringLiteral("retrying...")), retriesBefore);
    QCOMPARE(saved.size(), 0);
    QCOMPARE(m_sim.requests(), QStringList{});
    QCOMPARE(rows(device.get(), QStringLiteral("reports")), QVariantList{});
    QCOMPARE(filesBelow(m_documents->path()), QStringList{});
    QVERIFY(reader->pendingReportIds().isEmpty());

    // Started again, the reader collects and stores the report once.
    reader->start();
    QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, 15000);
    // Three further cycles give a second fetch or a duplicate row the chance to appear.
    QTest::qWait(3 * Cycle);
    reader->stop();
    QCOMPARE(rows(device.get(), QStringLiteral("reports")).size(), 1);
    QCOMPARE(filesBelow(m_documents->path()).size(), pdf ? 1 : 0);
}

void TestAX50ReportsReader::endlessReportListIsCapped()
{
    // Big pages whose tokens keep going down for ever, far above the saved
    // highest id: the reader keeps the oldest ids it saw, follows a few
    // pages per cycle and goes on from there the next cycle.
    auto device = startedDevice();
    QVERIFY(device);
    QVERIFY(setReportRange(device.get(), 100, QVariant()));
    QVERIFY(m_sim.start({"--endless-list", "1", "--page-size", "5000", "--endless-top", "1000000"}));
    // Built by hand because it needs a long cycle: 2000 ms leave time to check the state after the
    // first cycle before the second one changes it.
    AX50DeviceReportsReaderWorker reader(&m_manager, 2000, nullptr);
    reader.setPageDelay(10);
    // At most 50 pending ids and three followed pages per cycle. The page a cycle starts with is
    // not counted, so a cycle sends four list requests.
    reader.setCollectLimits(50, 3);
    reader.setDevice(device.get(), AX50::deviceUrl(QStringLiteral("192.0.2.2")));
    reader.start();

    const QString capped = QStringLiteral("followed 3 report list pages this cycle");
    // The line comes once the last page followed has been answered.
    QTRY_VERIFY_WITH_TIMEOUT(LogCapture::count(capped) > 0, 10000);
    QCOMPARE(LogCapture::count(capped), 1);
    QCOMPARE(m_sim.requests(QStringLiteral("/api/json/reportlist")),
             (QStringList{"/api/json/reportlist", "/api/json/reportlist?token=995000",
                          "/api/json/reportlist?token=990000", "/api/json/reportlist?token=985000"}));
    QList<int> oldest;
    // The first page holds 995001-1000000 and each token leads 5000 lower, so the last page read
    // is 980001-985000. Its 50 lowest ids are kept and the newer ones from before are let go.
    for (int id = 980001; id <= 980050; ++id)
        oldest << id;
    QCOMPARE(reader.pendingReportIds(), oldest);

    // The next cycle goes on below the last page.
    QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(capped), 2, 10000);
    const QStringList lists = m_sim.requests(QStringLiteral("/api/json/reportlist"));
    // Two cycles of four requests. The second starts at token 980000, where the first broke off,
    // and not at the newest page.
    QCOMPARE(lists.size(), 8);
    QCOMPARE(lists.at(4), QStringLiteral("/api/json/reportlist?token=980000"));
    QCOMPARE(reader.pendingReportIds().size(), 50);
    // Eight pages of 5000 ids lie between the top and here: 1000000 - 40000 + 1 = 960001.
    QCOMPARE(reader.pendingReportIds().first(), 960001);
    // The walk has not come down to the saved highest of 100 yet. Storing 980001 now would move
    // the saved highest above all the older reports not yet listed, and they would be taken for
    // collected.
    QCOMPARE(reportRequests(m_sim), QList<int>{});
    reader.stop();
}

// The tests need an event loop for timers, network and signals but no display, so a core
// application is enough. The generated moc source is included because the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestAX50ReportsReader)
#include "tst_ax50reportsreader.moc"
