// The file of LumoSoft frames a stop kept, when the start can neither read
// it nor set it aside: its folder is a read-only mount at the start and
// writable again afterwards. Runs in a mount namespace of its own.
#include "lumosoftmanager.h"

#include "discoveryadmission.h"
#include "keptfile.h"
#include "storecauses.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The kind under which the manager keeps its frames ("LSFR").
constexpr quint32 kFramesKind = 0x4c534652;

QByteArray softwareJson(const QString &serial, int images)
{
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"("ProductName":"LumoSoft","ReferenceNumber":"5710100010","ScannedImagesCount":%2}})")
        .arg(serial)
        .arg(images)
        .toUtf8();
}

void deliver(LumoSoftManager *manager, const QByteArray &text)
{
    const LumoSoftDataFrame frame(QStringLiteral("LocalLumoSoftConnection (zvxconnector)"),
                                  QJsonDocument::fromJson(text));
    QMetaObject::invokeMethod(manager, "processFrame", Q_ARG(LumoSoftDataFrame, frame));
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What happens after the start before the clean stop.
enum class Run { FramesGo, FramesWait, NoFrames };

} // namespace

class TestLumoSoftKeptFrames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void fileTheStartCouldNotReadStaysAsItWas_data();
    void fileTheStartCouldNotReadStaysAsItWas();
};

void TestLumoSoftKeptFrames::init()
{
    // No device may be made: frames of a new serial wait.
    DiscoveryAdmission::instance().reset(0, 1000);
}

void TestLumoSoftKeptFrames::fileTheStartCouldNotReadStaysAsItWas_data()
{
    QTest::addColumn<QByteArray>("damaged");
    QTest::addColumn<QString>("why");
    QTest::addColumn<int>("run");

    const QByteArray noKeptFile("frames of an older make, or nothing readable at all");
    QByteArray noFrame;
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString error;
        const QString path = dir.filePath(QStringLiteral("kept"));
        QCOMPARE(KeptFile::save(path, kFramesKind, {QByteArray("no frame in here")}, &error), 0);
        noFrame = contentOf(path);
        QVERIFY(!noFrame.isEmpty());
    }
    const struct
    {
        const char *name;
        QByteArray bytes;
        QString why;
    } damages[] = {
        {"no kept file", noKeptFile, QStringLiteral("it is no file of this kind and version")},
        {"a record no frame", noFrame, QStringLiteral("a frame in it is damaged")},
    };
    const struct
    {
        const char *name;
        Run run;
    } runs[] = {
        {"frames go, the cache settles", Run::FramesGo},
        {"frames wait at the stop", Run::FramesWait},
        {"no frames", Run::NoFrames},
    };
    for (const auto &damage : damages) {
        for (const auto &run : runs)
            QTest::addRow("%s, %s", damage.name, run.name) << damage.bytes << damage.why << int(run.run);
    }
}

// Read later, once it can be set aside, it still holds what the stop before
// kept: nothing of this run removes it or writes it over, and frames that
// would have been kept in it are counted as lost.
void TestLumoSoftKeptFrames::fileTheStartCouldNotReadStaysAsItWas()
{
    QFETCH(QByteArray, damaged);
    QFETCH(QString, why);
    QFETCH(int, run);
    if (!TestSupport::insideOwnMountNamespace())
        QSKIP("needs a mount namespace of its own for a read-only folder");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path();
    const QString path = dir.filePath(QStringLiteral("lumosoft-frames-unstored"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(damaged), damaged.size());
    }

    auto manager = std::make_unique<LumoSoftManager>(nullptr);
    manager->keepFramesIn(path);
    QVERIFY(StoreCauses::bindReadOnly(folder));
    auto unmount = qScopeGuard([folder] { StoreCauses::run(QStringLiteral("umount"), {folder}); });
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^%1, the LumoSoft frames a stop kept, cannot be read \\(%2\\) "
                                                           "and cannot be set aside .*; it stays in place$")
                                                .arg(QRegularExpression::escape(path),
                                                     QRegularExpression::escape(why))));
    manager->start();
    unmount.dismiss();
    QVERIFY(StoreCauses::run(QStringLiteral("umount"), {folder}));

    // The folder takes writes again: a frame kept now would land.
    const QString serial = QStringLiteral("WAITS-1");
    if (Run(run) != Run::NoFrames) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No new device from ")));
        deliver(manager.get(), softwareJson(serial, 1));
        deliver(manager.get(), softwareJson(serial, 2));
        QCOMPARE(manager->cachedFrameCount(), 2);
    }
    switch (Run(run)) {
    case Run::FramesGo:
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The device made for serial ")));
        manager->refuseSerial(serial);
        QCOMPARE(manager->cachedFrameCount(), 0);
        QCOMPARE(contentOf(path), damaged);
        QVERIFY(manager->keepWaitingFrames());
        break;
    case Run::FramesWait:
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^2 LumoSoft frames that wait for their devices are "
                                                               "lost at the stop: .*%1")
                                                    .arg(QRegularExpression::escape(path))));
        QVERIFY(!manager->keepWaitingFrames());
        break;
    case Run::NoFrames:
        QVERIFY(manager->keepWaitingFrames());
        break;
    }
    manager.reset();

    QCOMPARE(contentOf(path), damaged);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QStringLiteral("lumosoft-frames-unstored")});
}

QTEST_GUILESS_MAIN(TestLumoSoftKeptFrames)
#include "tst_lumosoftkeptframes.moc"
