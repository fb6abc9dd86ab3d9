/*
 * Checks how SystemHelper derives the configuration folder, machine id, user identity and
 * documents folder from environment variables and files. Each test arranges its inputs, in the
 * process environment or in a temporary directory, and compares the complete result. Environment
 * and machine id file list are global to the process, so init() and cleanup() save and restore
 * part of them around each test and data row. Failures are covered too, down to the exact text of
 * the error or warning.
 */
#include "platform/machineid.h"
#include "systemhelper.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

class TestSystemHelper : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void configurationBasePath_data();
    void configurationBasePath();
    void configurationBasePathInaccessible();

    void machineIdFromFile();
    void machineIdMissing();

    void userIdentity_data();
    void userIdentity();
    void userIdentityFallbacks();

    void documentsDirectory();

private:
    void writeFile(const QString &path, const QByteArray &content);
    QTemporaryDir m_dir;
    QByteArray m_programData;
};

void TestSystemHelper::init()
{
    QVERIFY(m_dir.isValid());
    m_programData = qgetenv("PROGRAMDATA");
}

// Runs after each data row as well. A TP_PD set by one row would otherwise add its folder to the
// next row's path.
void TestSystemHelper::cleanup()
{
    qputenv("PROGRAMDATA", m_programData);
    qunsetenv("TP_PD");
    Platform::setMachineIdFiles({QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")});
}

// Leaving the function closes the file, so the content is on hand for the call under test. A
// failed open is recorded as a test failure but returns from this helper only, not from the
// calling test.
void TestSystemHelper::writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void TestSystemHelper::configurationBasePath_data()
{
    QTest::addColumn<QString>("programData");
    QTest::addColumn<QString>("tpPd");
    QTest::addColumn<QString>("expectedSuffix");

    QTest::newRow("plain") << "pd" << "" << "/pd/Kalvo/Zorvex";
    QTest::newRow("TP_PD folder") << "pd" << "test" << "/pd/Kalvo/Zorvex/test";
    // The C++ literal holds a single backslash, which is turned into a separator: a\b becomes the
    // two folders a/b.
    QTest::newRow("backslashes") << "a\\b" << "" << "/a/b/Kalvo/Zorvex";
    // None of x, y and z exists beforehand, so the whole chain of folders has to be created.
    QTest::newRow("nested missing parents") << "x/y/z" << "t" << "/x/y/z/Kalvo/Zorvex/t";
}

void TestSystemHelper::configurationBasePath()
{
    QFETCH(QString, programData);
    QFETCH(QString, tpPd);
    QFETCH(QString, expectedSuffix);

    qputenv("PROGRAMDATA", (m_dir.path() + QLatin1Char('/') + programData).toLocal8Bit());
    if (!tpPd.isEmpty())
        qputenv("TP_PD", tpPd.toLocal8Bit());

    // Has to come before the path is read; it also creates the folder whose existence is checked
    // below.
    SystemHelper::initConfigurationBasePath();
    const QString path = SystemHelper::configurationBasePath();
    QCOMPARE(path, m_dir.path() + expectedSuffix);
    QVERIFY(QFileInfo(path).isDir());
    QVERIFY(!path.contains(QLatin1Char('\\')));
}

void TestSystemHelper::configurationBasePathInaccessible()
{
    // Tests run as root, so permissions cannot block the directory: a regular
    // file stands where a parent directory has to be.
    writeFile(m_dir.filePath(QStringLiteral("blocker")), "not a directory");
    qputenv("PROGRAMDATA", m_dir.filePath(QStringLiteral("blocker")).toLocal8Bit());
    // The text names the directory, the folder that could not be made and why.
    const auto failure = [] {
        try {
            SystemHelper::initConfigurationBasePath();
        } catch (const std::runtime_error &error) {
            return QString::fromUtf8(error.what());
        }
        // Returned when nothing was thrown, so a missing exception shows up as a readable mismatch
        // in the comparison.
        return QStringLiteral("no error raised");
    };
    // In the words of the program's locale.
    const auto reason = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    // The first %1 is the start of the full path and the second the folder that failed, here the
    // blocker itself. Passing both texts to one arg() call replaces them in a single pass, so a
    // percent sign in the path or reason cannot be taken for a placeholder.
    QCOMPARE(failure(), QStringLiteral("The configuration folder %1/Kalvo/Zorvex cannot be made: %1: %2")
                            .arg(m_dir.filePath(QStringLiteral("blocker")), reason(ENOTDIR)));

    // The last folder itself is a file.
    QDir(m_dir.path()).mkpath(QStringLiteral("pd2/Kalvo"));
    writeFile(m_dir.filePath(QStringLiteral("pd2/Kalvo/Zorvex")), "x");
    qputenv("PROGRAMDATA", m_dir.filePath(QStringLiteral("pd2")).toLocal8Bit());
    const QString last = m_dir.filePath(QStringLiteral("pd2/Kalvo/Zorvex"));
    // Here the full path and the failing folder are the same. The name does exist, yet the reason
    // given is that it is not a directory.
    QCOMPARE(failure(), QStringLiteral("The configuration folder %1 cannot be made: %1: %2").arg(last, reason(ENOTDIR)));

    // A name longer than a folder name may be.
    const QString tooLong = m_dir.filePath(QString(300, QLatin1Char('n')));
    // Linux file systems commonly limit a single name to 255 bytes, so 300 characters fail
    // whatever the permissions are.
    qputenv("PROGRAMDATA", tooLong.toLocal8Bit());
    QCOMPARE(failure(), QStringLiteral("The configuration folder %1/Kalvo/Zorvex cannot be made: %1: %2")
                            .arg(tooLong, reason(ENAMETOOLONG)));
}

void TestSystemHelper::machineIdFromFile()
{
    const QString first = m_dir.filePath(QStringLiteral("machine-id"));
    const QString missing = m_dir.filePath(QStringLiteral("nope"));
    writeFile(first, "0123456789abcdef0123456789abcdef\n");
    // The files are tried in order: the first one does not exist, so the id comes from the second.
    Platform::setMachineIdFiles({missing, first});

    const QString id = SystemHelper::machineId();
    static const QRegularExpression guid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    QVERIFY2(guid.match(id).hasMatch(), qPrintable(id));
    // The raw id must not show through in the result. The text searched for is one half of it,
    // which is repeated in the file. Removing the dashes works on a copy, because remove() changes
    // the string in place.
    QVERIFY(!QString(id).remove(QLatin1Char('-')).contains(QStringLiteral("0123456789abcdef")));

    // Stable for the same machine, different for another.
    QCOMPARE(SystemHelper::machineId(), SystemHelper::machineId());
    const QString second = m_dir.filePath(QStringLiteral("machine-id-2"));
    writeFile(second, "fedcba9876543210fedcba9876543210");
    // Taken while the first file is still configured, to be compared with the id from the second.
    const QString before = SystemHelper::machineId();
    Platform::setMachineIdFiles({second});
    QVERIFY(SystemHelper::machineId() != before);

    // Surrounding white space of the file does not change the id.
    writeFile(second, "  fedcba9876543210fedcba9876543210 \n\n");
    const QString spaced = SystemHelper::machineId();
    writeFile(second, "fedcba9876543210fedcba9876543210");
    QCOMPARE(spaced, SystemHelper::machineId());
}

void TestSystemHelper::machineIdMissing()
{
    const QString empty = m_dir.filePath(QStringLiteral("empty"));
    // A file holding nothing but white space counts the same as an absent one, so both entries are
    // passed over and the warning follows.
    writeFile(empty, "  \n");
    Platform::setMachineIdFiles({m_dir.filePath(QStringLiteral("absent")), empty});
    QTest::ignoreMessage(QtWarningMsg, "No machine id found!");
    QCOMPARE(SystemHelper::machineId(), QString());
}

void TestSystemHelper::userIdentity_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("computer");
    QTest::addColumn<QString>("expected");

    QTest::newRow("user and computer") << "alice" << "" << "PC1" << "alice@PC1";
    QTest::newRow("all three") << "alice" << "TS1" << "PC1" << "alice@TS1.PC1";
    // The expected text is not complete for this row: with no computer name given, the test adds
    // the host name.
    QTest::newRow("user and client") << "alice" << "TS1" << "" << "alice@TS1";
    QTest::newRow("non-ascii") << "jürgen" << "" << "PRAXIS-ÖST" << "jürgen@PRAXIS-ÖST";
}

void TestSystemHelper::userIdentity()
{
    QFETCH(QString, user);
    QFETCH(QString, client);
    QFETCH(QString, computer);
    QFETCH(QString, expected);

    const QByteArray hostName = QSysInfo::machineHostName().toLocal8Bit();
    // All three variables are set in each row, even to an empty text, so that neither the real
    // environment nor an earlier row can leak in.
    qputenv("USERNAME", user.toLocal8Bit());
    qputenv("CLIENTNAME", client.toLocal8Bit());
    qputenv("COMPUTERNAME", computer.toLocal8Bit());
    QString wanted = expected;
    if (computer.isEmpty()) // the host name stands in for COMPUTERNAME
        wanted += QLatin1Char(client.isEmpty() ? '@' : '.') + QString::fromLocal8Bit(hostName);
    QCOMPARE(SystemHelper::userIdentity(), wanted);
}

void TestSystemHelper::userIdentityFallbacks()
{
    // Without the variables the login name and host name stand in; the
    // client name only ever comes from its variable.
    qunsetenv("USERNAME");
    qunsetenv("CLIENTNAME");
    qunsetenv("COMPUTERNAME");
    // The expected name is that of the effective user, not the real one. The record belongs to the
    // C library and must not be freed.
    const passwd *pw = ::getpwuid(::geteuid());
    QVERIFY(pw);
    QCOMPARE(SystemHelper::userIdentity(),
             QString::fromLocal8Bit(pw->pw_name) + QLatin1Char('@') + QSysInfo::machineHostName());

    // USERNAME stays unset here, which shows that each part falls back on its own: the login name
    // is combined with both variables.
    qputenv("CLIENTNAME", "TS1");
    qputenv("COMPUTERNAME", "PC1");
    QCOMPARE(SystemHelper::userIdentity(), QString::fromLocal8Bit(pw->pw_name) + QStringLiteral("@TS1.PC1"));
}

void TestSystemHelper::documentsDirectory()
{
    qunsetenv("ZVXDOCUMENTSDIR");
    // Not a folder every user can write: below the service's own data directory.
    const QByteArray programData = qgetenv("PROGRAMDATA");
    qputenv("PROGRAMDATA", "/srv/programdata");
    QCOMPARE(SystemHelper::documentsDirectory(), QStringLiteral("/srv/programdata/Kalvo/Zorvex/documents"));
    qputenv("PROGRAMDATA", programData);
    // An explicit folder is taken as it stands, with no product folders added to it.
    qputenv("ZVXDOCUMENTSDIR", "D:/reports");
    QCOMPARE(SystemHelper::documentsDirectory(), QStringLiteral("D:/reports"));
    qputenv("ZVXDOCUMENTSDIR", "");
    QCOMPARE(SystemHelper::documentsDirectory(), QString());
    // cleanup() does not handle this variable, so it is removed here.
    qunsetenv("ZVXDOCUMENTSDIR");
}

QTEST_GUILESS_MAIN(TestSystemHelper)
#include "tst_systemhelper.moc"
