/*
 * Table-driven tests of the rules in UpdatePolicy: which URLs may be asked or downloaded from, how
 * a checksum and a file name are cleaned up, and which directory may hold the download. Each test
 * slot runs once per row of its `_data` partner, so a new case is normally just a new row. The
 * URL, checksum and name tests only compare return values. The directory tests work on real files
 * in a fresh temporary directory and depend on the umask, which the whole process shares.
 */
#include "updatepolicy.h"
#include "updatertest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using UpdaterTest::posixMode;

namespace {
// POSIX umask() can only be read by setting it, so this sets 0 and at once puts the old value
// back. In between the process runs with umask 0, so no other thread may be creating files.
mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
} // namespace

// What the updater accepts from the update server before anything is fetched
// or saved.
class TestUpdatePolicy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs a slot with its rows by the `_data` suffix, so both names have to change
    // together.
    void downloadAddress_data();
    void downloadAddress();
    void redirect_data();
    void redirect();
    void checksum_data();
    void checksum();
    void fileName_data();
    void fileName();
    void privateDirectory_data();
    void privateDirectory();
    void refusedDirectory_data();
    void refusedDirectory();
};

void TestUpdatePolicy::downloadAddress_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("serverAllowed");
    QTest::addColumn<bool>("downloadAllowed");

    // Only the download check uses this address; `serverAllowed` is judged from the row's `url`
    // alone.
    const QString server = QStringLiteral("https://update.example.com/update?version=1&id=2");
    QTest::newRow("https same host") << "https://update.example.com/files/setup.exe" << server << true << true;
    QTest::newRow("host letter case") << "https://UPDATE.example.com/files/setup.exe" << server << true << true;
    // Only the host has to match: 8443 here against the default port of the server address.
    QTest::newRow("other port same host") << "https://update.example.com:8443/setup.exe" << server << true << true;
    QTest::newRow("http same host") << "http://update.example.com/files/setup.exe" << server << false << false;
    // Allowed as a server, since https is enough there, but refused as a download because the host
    // differs from the server's.
    QTest::newRow("other host") << "https://cdn.example.net/setup.exe" << server << true << false;
    // The whole host name is compared, so ending in the server's name is not enough.
    QTest::newRow("sub-domain") << "https://evil.update.example.com/setup.exe" << server << true << false;
    QTest::newRow("ftp") << "ftp://update.example.com/setup.exe" << server << false << false;
    QTest::newRow("file") << "file:///tmp/setup.exe" << server << false << false;
    QTest::newRow("no host") << "https:///setup.exe" << server << false << false;
    QTest::newRow("relative") << "/files/setup.exe" << server << false << false;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:8080/setup.exe" << "http://127.0.0.1:8080/update" << true << true;
    // Scheme and port both differ from the server address; on a loopback host, plain http still
    // passes.
    QTest::newRow("http loopback v6") << "http://[::1]:8080/setup.exe" << "https://[::1]/update" << true << true;
    QTest::newRow("http localhost") << "http://localhost/setup.exe" << "https://localhost/update" << true << true;
    // The hosts are equal, so it is the http scheme that gets this refused: a private address does
    // not count as loopback.
    QTest::newRow("http private address") << "http://192.168.1.5/setup.exe" << "https://192.168.1.5/u" << false << false;
}

void TestUpdatePolicy::downloadAddress()
{
    QFETCH(QString, url);
    QFETCH(QString, server);
    QFETCH(bool, serverAllowed);
    QFETCH(bool, downloadAllowed);
    QCOMPARE(UpdatePolicy::isAllowedServerUrl(QUrl(url)), serverAllowed);
    QCOMPARE(UpdatePolicy::isAllowedDownloadUrl(QUrl(url), QUrl(server)), downloadAllowed);
}

void TestUpdatePolicy::redirect_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https same host") << "https://update.example.com/other/setup.exe" << true;
    QTest::newRow("http same host") << "http://update.example.com/setup.exe" << false;
    QTest::newRow("https other host") << "https://mirror.example.com/setup.exe" << false;
    // Even on loopback a redirect never leaves https.
    QTest::newRow("http loopback") << "http://127.0.0.1/setup.exe" << false;
}

void TestUpdatePolicy::redirect()
{
    QFETCH(QString, target);
    QFETCH(bool, allowed);
    QCOMPARE(UpdatePolicy::isAllowedRedirect(QUrl(target), QUrl(QStringLiteral("https://update.example.com/setup.exe"))),
             allowed);
}

void TestUpdatePolicy::checksum_data()
{
    QTest::addColumn<QString>("checksum");
    QTest::addColumn<QString>("expected");
    // 16 digits repeated 4 times give 64, the length of a SHA-256 in hex.
    const QString digits = QStringLiteral("0123456789abcdef").repeated(4);
    QTest::newRow("lower case") << digits << digits;
    // The case comes back unchanged, so whoever compares the result with a lower-case digest has
    // to ignore case.
    QTest::newRow("upper case") << digits.toUpper() << digits.toUpper();
    QTest::newRow("blanks around") << " " + digits + "\n" << digits;
    // An empty result means the checksum was refused; QCOMPARE treats a null and an empty QString
    // as equal.
    QTest::newRow("63 digits") << digits.left(63) << QString();
    QTest::newRow("65 digits") << digits + "0" << QString();
    QTest::newRow("not hex") << digits.left(63) + "g" << QString();
    // Only the ends are trimmed: 32 + 1 + 32 is 65 characters, and the inner blank stays and
    // spoils it.
    QTest::newRow("blank inside") << digits.left(32) + " " + digits.left(32) << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestUpdatePolicy::checksum()
{
    QFETCH(QString, checksum);
    QFETCH(QString, expected);
    QCOMPARE(UpdatePolicy::normalizedChecksum(checksum), expected);
}

void TestUpdatePolicy::fileName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    const QString fallback = QString::fromLatin1(UpdatePolicy::FallbackFileName);
    QTest::newRow("plain") << "https://h/files/setup.exe" << "setup.exe";
    QTest::newRow("dashes and underscores") << "https://h/Zorvex_Setup-2025.04.run" << "Zorvex_Setup-2025.04.run";
    QTest::newRow("query not part of it") << "https://h/files/a?b" << "a";
    // Decoded, this last segment would be "../x" and point outside the download directory, so the
    // whole name is replaced rather than repaired.
    QTest::newRow("encoded slash") << "https://h/files/..%2Fx" << fallback;
    QTest::newRow("encoded question mark") << "https://h/files/a%3Fb" << fallback;
    QTest::newRow("dot") << "https://h/files/." << fallback;
    QTest::newRow("dot dot") << "https://h/files/.." << fallback;
    QTest::newRow("leading dot") << "https://h/files/.profile" << fallback;
    QTest::newRow("blank") << "https://h/files/set%20up.exe" << fallback;
    QTest::newRow("ends in slash") << "https://h/files/" << fallback;
    QTest::newRow("no path") << "https://h" << fallback;
    // 129 characters is one over the limit; the next row shows that 128 still passes unchanged.
    QTest::newRow("too long") << "https://h/" + QString(129, QLatin1Char('a')) << fallback;
    QTest::newRow("longest") << "https://h/" + QString(128, QLatin1Char('a')) << QString(128, QLatin1Char('a'));
}

void TestUpdatePolicy::fileName()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(UpdatePolicy::installerFileName(QUrl(url, QUrl::TolerantMode)), name);
}

void TestUpdatePolicy::privateDirectory_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("umask");
    // A plain mkdir asking for 0777 would leave 0775, 0755 and 0700 under these, so the first two
    // reveal a directory that was not given its mode explicitly.
    for (const int mask : {002, 022, 077}) {
        const QByteArray suffix = " under umask " + QByteArray::number(mask, 8).rightJustified(3, '0');
        QTest::newRow("created" + suffix) << "created" << mask;
        QTest::newRow("created with its parent" + suffix) << "nested" << mask;
        // A kind that starts with 0 is the octal mode of a directory that exists beforehand.
        QTest::newRow("ours, readable by others" + suffix) << "0755" << mask;
        // As an earlier run under umask 002 left it.
        QTest::newRow("ours, group writable" + suffix) << "0775" << mask;
        QTest::newRow("ours, world writable" + suffix) << "0777" << mask;
    }
}

// Created 0700 whatever the umask, and one of ours is tightened to 0700.
void TestUpdatePolicy::privateDirectory()
{
    QFETCH(QString, kind);
    QFETCH(int, umask);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const mode_t previous = ::umask(mode_t(umask));
    // A failing QVERIFY or QCOMPARE returns from the function at once; without the guard the row's
    // umask would leak into the rows after it.
    const auto restore = qScopeGuard([previous] { ::umask(previous); });

    // For "nested" the parent "a" does not exist yet, so the call has to create both levels.
    const QString path = scratch.filePath(kind == QLatin1String("nested") ? QStringLiteral("a/updates")
                                                                          : QStringLiteral("updates"));
    if (kind.startsWith(QLatin1Char('0'))) {
        QVERIFY(QDir().mkdir(path));
        // The umask trims the mode mkdir gives but not chmod's, so "0777" really becomes 0777 even
        // under umask 077.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(kind.toInt(nullptr, 8))) == 0);
    }
    QString reason;
    QVERIFY2(UpdatePolicy::preparePrivateDirectory(path, &reason), qPrintable(reason));
    QCOMPARE(posixMode(path), 0700);
    // Again, as the next run does.
    QVERIFY2(UpdatePolicy::preparePrivateDirectory(path, &reason), qPrintable(reason));
    QCOMPARE(posixMode(path), 0700);
}

void TestUpdatePolicy::refusedDirectory_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a file") << "file";
    QTest::newRow("a link to a directory") << "link";
    QTest::newRow("below a file") << "below-file";
}

void TestUpdatePolicy::refusedDirectory()
{
    QFETCH(QString, kind);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QString path = scratch.filePath(QStringLiteral("updates"));
    const QString elsewhere = scratch.filePath(QStringLiteral("elsewhere"));
    // Made in every row with the default mode, 0755 under umask 022. If the link were followed and
    // its target tightened to 0700, the comparison at the end would show it.
    QVERIFY(QDir().mkdir(elsewhere));
    if (kind == QLatin1String("file") || kind == QLatin1String("below-file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The empty file stays at "updates", so the path now asks for a directory whose parent is
        // a file.
        if (kind == QLatin1String("below-file"))
            path += QStringLiteral("/inner");
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, path));
    }
    QString reason;
    QVERIFY(!UpdatePolicy::preparePrivateDirectory(path, &reason));
    QVERIFY(!reason.isEmpty());
    // A refused directory is left as it was.
    QCOMPARE(posixMode(elsewhere), int(0777 & ~currentUmask()));
}

// Runs on QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUpdatePolicy)
#include "tst_updatepolicy.moc"
