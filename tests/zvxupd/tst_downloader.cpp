/*
 * Drives a Downloader against a server started for the test and compares the file, the signals and
 * the failure code it ends with. init() gives each run a fresh scratch folder, so the rows share
 * no files. A test sets the server's responses first, then builds the downloader, connects the
 * signal spies and calls start(), since a spy counts only what is emitted after it exists. The
 * event loop then runs until finished or error comes, and a short extra wait lets a wrong second
 * signal show before the counts are compared.
 */
#include "downloader.h"
#include "updatepolicy.h"
#include "updatertest.h"
#include "updateserver.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using UpdaterTest::posixMode;
using UpdaterTest::sha256;

namespace {

QByteArray installerBody(int size = 64 * 1024)
{
    QByteArray body("#!/bin/sh\nexit 0\n");
    while (body.size() < size)
        body += "# filler line of the test installer\n";
    return body;
}
} // namespace

// Downloads from a loopback HTTPS server: what is saved where, and that a
// failed attempt never leaves an installer behind.
class TestDownloader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void saves_data();
    void saves();
    void failures_data();
    void failures();
    void startAgainAfterError();
    void progress();

private:
    // Owned here through a plain pointer: init() deletes the folder of the run before, and the
    // first delete meets a null pointer, which does nothing.
    QTemporaryDir *m_scratch = nullptr;
    // Lies inside the scratch folder, so a file saved one level too high still lands where saves()
    // looks for it.
    QString m_directory;
};

// A skip in initTestCase() skips all test functions of the class, so none of them has to ask for
// the test CA itself.
void TestDownloader::initTestCase()
{
    if (UpdateServer::tlsDir().isEmpty())
        QSKIP("needs the test CA (tests/zvxupd/with-test-ca.sh)");
}

// QtTest calls this before each data row, not just once for a test function.
void TestDownloader::init()
{
    delete m_scratch;
    m_scratch = new QTemporaryDir;
    QVERIFY(m_scratch->isValid());
    // Only the path is made up here. The folder itself does not exist yet, which lets a row create
    // it with odd permissions, put a file in its place or leave its creation to the downloader.
    m_directory = m_scratch->filePath(QStringLiteral("updates"));
}

void TestDownloader::saves_data()
{
    QTest::addColumn<QString>("path");
    // The file name expected inside m_directory, without a path.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("upperCase");
    QTest::addColumn<QString>("before"); // what the directory held before

    const QString fallback = QString::fromLatin1(UpdatePolicy::FallbackFileName);
    QTest::newRow("plain name") << "/files/setup.sh" << "setup.sh" << false << "";
    QTest::newRow("upper-case checksum") << "/files/setup.sh" << "setup.sh" << true << "";
    QTest::newRow("older file replaced") << "/files/setup.sh" << "setup.sh" << false << "older-file";
    // Ours, left group writable by an earlier run: tightened, not refused.
    QTest::newRow("directory writable by the group") << "/files/setup.sh" << "setup.sh" << false << "shared-dir";
    // The name is taken from the path alone: "a?b" is the path "a" with the query "b".
    QTest::newRow("query left out") << "/files/a?b" << "a" << false << "";
    // Decoded, this would be "../x" and point out of the download folder, so the fallback name is
    // expected instead of any part of it.
    QTest::newRow("encoded slash") << "/files/..%2Fx" << fallback << false << "";
    QTest::newRow("encoded question mark") << "/files/a%3Fb" << fallback << false << "";
    // A dot names the folder itself and the next row's path has no last part at all; neither can
    // be a file name.
    QTest::newRow("dot") << "/files/." << fallback << false << "";
    QTest::newRow("directory") << "/files/" << fallback << false << "";
    // The name follows the address asked for, not the one redirected to: the target ends in
    // elsewhere.sh, yet setup.sh is expected.
    QTest::newRow("redirect on the same host") << "/moved/setup.sh" << "setup.sh" << false << "";
}

// One successful download per row. Beyond the content it checks the permissions, the names left in
// both folders and that a single signal came.
void TestDownloader::saves()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(bool, upperCase);
    QFETCH(QString, before);

    UpdateServer server;
    QVERIFY(server.start());
    const QByteArray body = installerBody();
    // The redirect's target gets no response of its own below, so it relies on this one as the
    // other paths do.
    server.setResponse(QStringLiteral("*"), UpdateServer::answer(200, body));
    UpdateServer::Response redirect;
    redirect.status = 301;
    redirect.location = "/files/elsewhere.sh";
    server.setResponse(QStringLiteral("/moved/setup.sh"), redirect);
    // The older file has other content than the body, so the comparison of the whole file further
    // down shows that it was replaced and not kept or appended to. It is closed at the end of this
    // block, before the download starts.
    if (before == QLatin1String("older-file")) {
        QVERIFY(QDir().mkpath(m_directory));
        QFile older(m_directory + QStringLiteral("/setup.sh"));
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("older installer");
    }
    if (before == QLatin1String("shared-dir")) {
        QVERIFY(QDir().mkpath(m_directory));
        // This is mode 0730: all rights for the owner, write and search for the group. The check
        // for 0700 below holds only if the downloader takes the group's rights away.
        QVERIFY(QFile::setPermissions(m_directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                       | QFileDevice::ExeOwner | QFileDevice::WriteGroup
                                                       | QFileDevice::ExeGroup));
    }

    QNetworkAccessManager manager;
    // Only the expected checksum changes its case; the body stays the same, so the comparison has
    // to ignore the case of the hex digits.
    const QString checksum = upperCase ? sha256(body).toUpper() : sha256(body);
    Downloader downloader(server.baseUrl() + path, checksum, m_directory, &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    downloader.start();
    QVERIFY(finished.wait(10000));
    // wait() returns at the first finished. These 50 ms give a second finished or a late error the
    // chance to arrive before the sizes are compared.
    QTest::qWait(50);
    QCOMPARE(error.size(), 0);
    QCOMPARE(finished.size(), 1);

    const QString saved = m_directory + QLatin1Char('/') + name;
    QCOMPARE(finished.first().first().toString(), saved);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    // The installer must be executable for its owner and closed to everybody else, and so must its
    // folder.
    QCOMPARE(posixMode(saved), 0700);
    QCOMPARE(posixMode(m_directory), 0700);
    // Nothing beside it: no temporary file left, nothing outside the directory.
    QCOMPARE(QDir(m_directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{name});
    // With the row "..%2Fx" a file saved under the decoded name would appear here as "x" beside
    // "updates".
    QCOMPARE(QDir(m_scratch->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("updates")});
    // Compared with the lower-case sum in the upper-case row too: fileChecksum() gives its own
    // spelling, not that of the expected checksum.
    QCOMPARE(Downloader::fileChecksum(saved), sha256(body));
    QCOMPARE(downloader.lastFailure(), Downloader::Failure::None);
}

void TestDownloader::failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Downloader::Failure>("failure");
    // How many requests the server gets to see. It is 0 where the attempt must end before any
    // request reaches it: at the TLS handshake with an untrusted certificate, or with an http
    // address that is not the server's.
    QTest::addColumn<int>("requests");

    QTest::newRow("checksum differs") << "mismatch" << Downloader::Failure::ChecksumMismatch << 1;
    // The checksum is right except for a blank at its end. It is not trimmed, so it counts as a
    // mismatch.
    QTest::newRow("checksum with a blank") << "blank" << Downloader::Failure::ChecksumMismatch << 1;
    QTest::newRow("404") << "404" << Downloader::Failure::Network << 1;
    QTest::newRow("untrusted certificate") << "untrusted" << Downloader::Failure::Network << 0;
    QTest::newRow("plain http off loopback") << "http" << Downloader::Failure::Network << 0;
    QTest::newRow("redirect to another host") << "redirect" << Downloader::Failure::Network << 1;
    QTest::newRow("server stops sending") << "stall" << Downloader::Failure::Network << 1;
    // A byte now and then keeps the transfer time-out from striking.
    QTest::newRow("server trickles") << "trickle" << Downloader::Failure::Network << 1;
    QTest::newRow("installer too large") << "large" << Downloader::Failure::Network << 1;
    QTest::newRow("directory is a file") << "dir-file" << Downloader::Failure::WriteFailed << 1;
}

// Starts from a response and a checksum that would succeed, then spoils one thing according to
// kind, so that the failure can have only that cause.
void TestDownloader::failures()
{
    QFETCH(QString, kind);
    QFETCH(Downloader::Failure, failure);
    QFETCH(int, requests);

    UpdateServer server(kind == QLatin1String("untrusted") ? UpdateServer::Certificate::Untrusted
                                                           : UpdateServer::Certificate::Trusted);
    QVERIFY(server.start());
    const QByteArray body = installerBody();
    UpdateServer::Response response = UpdateServer::answer(200, body);
    // Body and checksum still match here; the status alone must make the download fail.
    if (kind == QLatin1String("404"))
        response.status = 404;
    if (kind == QLatin1String("stall"))
        response.stall = UpdateServer::Response::MidBody;
    if (kind == QLatin1String("trickle"))
        response.stall = UpdateServer::Response::Trickle;
    if (kind == QLatin1String("redirect")) {
        response.status = 302;
        // The same server and port under another host name. Were the redirect followed, the
        // request for /files/other.sh would reach this server and be counted below.
        response.location = QStringLiteral("https://localhost:%1/files/other.sh").arg(server.serverPort()).toLatin1();
    }
    server.setResponse(QStringLiteral("/files/setup.sh"), response);

    QString checksum = sha256(body);
    // The body is served unchanged and the expectation is wrong, which looks the same to the
    // downloader as a changed body.
    if (kind == QLatin1String("mismatch"))
        checksum = sha256(body + "tampered");
    if (kind == QLatin1String("blank"))
        checksum += QLatin1Char(' ');
    // An empty file takes the place of the download folder, so the folder cannot be created.
    if (kind == QLatin1String("dir-file")) {
        QFile file(m_directory);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString url = kind == QLatin1String("http") ? QStringLiteral("http://192.0.2.1:9/files/setup.sh")
                                                      : server.baseUrl() + QStringLiteral("/files/setup.sh");

    QNetworkAccessManager manager;
    Downloader downloader(url, checksum, m_directory, &manager);
    // Both limits stay well below the 10 seconds waited for the error, so the downloader itself
    // has to end the attempt.
    if (kind == QLatin1String("stall") || kind == QLatin1String("trickle"))
        downloader.setTransferTimeout(1000);
    if (kind == QLatin1String("trickle"))
        downloader.setDeadline(2000);
    // One byte less than the body: 65537 bytes are served with 65536 allowed.
    if (kind == QLatin1String("large"))
        downloader.setMaxSize(body.size() - 1);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    if (kind == QLatin1String("blank")) {
        // The expected checksum is shown as given, blank included.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Downloading %1 completed, but checksum verification failed. "
                                                       "(received: %2; expected: %3)")
                                            .arg(url, sha256(body), checksum)));
    }
    // The expected message above must be registered before this call: QtTest matches messages only
    // from then on, and fails the test if one never comes.
    downloader.start();
    QVERIFY(error.wait(10000));
    QTest::qWait(50);
    QCOMPARE(error.size(), 1);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(downloader.lastFailure(), failure);
    QCOMPARE(server.requests().size(), requests);
    QCOMPARE(server.requestCount(QStringLiteral("/files/other.sh")), 0);
    // No installer anywhere.
    const QFileInfo directory(m_directory);
    // The folder may be missing or may have been made before the failure; if it is there it must
    // be empty, hidden files included. In the row with a file in its place, that file must still
    // have no content.
    if (directory.isDir())
        QCOMPARE(QDir(m_directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    else if (kind == QLatin1String("dir-file"))
        QCOMPARE(directory.size(), 0);
}

// The same downloader is started twice: the first attempt fails, the second must succeed and clear
// the failure.
void TestDownloader::startAgainAfterError()
{
    UpdateServer server;
    QVERIFY(server.start());
    const QByteArray body = installerBody();
    UpdateServer::Response broken = UpdateServer::answer(500, "busy");
    // The answers are given in this order, one per request: status 500 first, then the installer.
    server.setResponses(QStringLiteral("/files/setup.sh"), {broken, UpdateServer::answer(200, body)});
    server.setResponse(QStringLiteral("/update"), UpdateServer::json("{}"));

    QNetworkAccessManager manager;
    Downloader downloader(server.baseUrl() + QStringLiteral("/files/setup.sh"), sha256(body), m_directory, &manager);
    QSignalSpy finished(&downloader, &Downloader::finished);
    QSignalSpy error(&downloader, &Downloader::error);
    downloader.start();
    QVERIFY(error.wait(10000));
    QCOMPARE(downloader.lastFailure(), Downloader::Failure::Network);

    // A reply of another user of the same access manager changes nothing.
    QNetworkReply *foreign = manager.get(QNetworkRequest(QUrl(server.baseUrl() + QStringLiteral("/update"))));
    // Started while the foreign reply is still open, so that both finish on one access manager;
    // the downloader must tell its own reply from the other.
    downloader.start();
    QVERIFY(finished.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(foreign->isFinished(), 10000);
    QTest::qWait(50);
    // Still the one error of the first attempt: the spies count over both.
    QCOMPARE(error.size(), 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(server.requestCount(QStringLiteral("/files/setup.sh")), 2);
    QCOMPARE(downloader.lastFailure(), Downloader::Failure::None);
    // The caller of get() has to delete the reply. It goes before the manager, which leaves the
    // scope later.
    delete foreign;
}

void TestDownloader::progress()
{
    UpdateServer server;
    QVERIFY(server.start());
    const QByteArray body = installerBody(2 * 1024 * 1024);
    server.setResponse(QStringLiteral("/files/setup.sh"), UpdateServer::answer(200, body));

    QNetworkAccessManager manager;
    Downloader downloader(server.baseUrl() + QStringLiteral("/files/setup.sh"), sha256(body), m_directory, &manager);
    QSignalSpy progress(&downloader, &Downloader::progress);
    QSignalSpy finished(&downloader, &Downloader::finished);
    downloader.start();
    QVERIFY(finished.wait(20000));
    QVERIFY(!progress.isEmpty());
    // Starting at 0 also rules out a negative percentage in the first report. A value may repeat,
    // but it may not fall.
    int last = 0;
    for (const QVariantList &report : progress) {
        const int percent = report.first().toInt();
        QVERIFY2(percent >= last && percent <= 100, qPrintable(QString::number(percent)));
        last = percent;
    }
    // Reaching finished is not enough: the last report must say 100.
    QCOMPARE(last, 100);
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
