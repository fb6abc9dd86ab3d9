#include "fakeconnector.h"
#include "notifierprocess.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

namespace {

// The dominant colours of the four tray images.
struct Swatch
{
    const char *image;
    QRgb colour;
};
const Swatch kSwatches[] = {
    {"default", qRgb(0x1e, 0x8e, 0x4e)},
    {"disconnect", qRgb(0x7a, 0x7a, 0x7a)},
    {"warn", qRgb(0xf0, 0xb4, 0x00)},
    {"error", qRgb(0xd0, 0x20, 0x2a)},
};

// The tray host's panel: the top left corner of the screen (see
// run-with-tray-host.sh); balloons open below it.
const QRect kPanel(0, 0, 128, 30);

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) < 40;
}

} // namespace

// The real notifier docked in a real tray host on a private X server: the
// screen shows its icon, and the image follows the connector's state.
class TestTrayDock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void iconIsDockedAndFollowsTheState();

private:
    // The image whose colour covers most of the panel, or "" when none does.
    QString shownImage(const QString &name);
    bool waitForImage(const QString &image, const QString &name);
};

void TestTrayDock::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server with a tray host (run-with-tray-host.sh)");
}

QString TestTrayDock::shownImage(const QString &name)
{
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    // Kept beside the test's build files for a look by hand.
    screen.save(TestSupport::buildDir() + QStringLiteral("/tests/notifier/traydock-%1.png").arg(name));
    QString best;
    int bestCount = 40; // a docked icon covers hundreds of pixels
    for (const Swatch &swatch : kSwatches) {
        int count = 0;
        for (int y = kPanel.top(); y <= kPanel.bottom(); ++y)
            for (int x = kPanel.left(); x <= kPanel.right(); ++x)
                count += near(screen.pixel(x, y), swatch.colour) ? 1 : 0;
        if (count > bestCount) {
            bestCount = count;
            best = QString::fromLatin1(swatch.image);
        }
    }
    return best;
}

bool TestTrayDock::waitForImage(const QString &image, const QString &name)
{
    QString shown;
    const bool ok = QTest::qWaitFor([&] { return (shown = shownImage(name)) == image; }, 8000);
    if (!ok)
        qWarning() << "expected" << image << "shown" << shown;
    return ok;
}

void TestTrayDock::iconIsDockedAndFollowsTheState()
{
    QVERIFY(shownImage(QStringLiteral("empty")).isEmpty());

    NotifierProcess notifier(QString(), QDir::tempPath());
    notifier.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QVERIFY(notifier.start());
    QVERIFY(notifier.waitUntilRunning());
    // No connector yet: docked, showing the error image.
    QVERIFY(waitForImage(QStringLiteral("error"), QStringLiteral("no-connector")));

    FakeConnector connector;
    QVERIFY(connector.listen());
    QVERIFY(connector.waitForClient(5000));
    QVERIFY(connector.waitForLines(2));
    connector.sendState(true, true, false);
    QVERIFY(waitForImage(QStringLiteral("default"), QStringLiteral("signed-in")));

    const QList<std::pair<QString, QString>> states{
        {QStringLiteral("yellow"), QStringLiteral("warn")},
        {QStringLiteral("red"), QStringLiteral("error")},
        {QStringLiteral("gray"), QStringLiteral("disconnect")},
        {QStringLiteral("green"), QStringLiteral("default")},
    };
    for (const auto &[state, image] : states) {
        connector.send(ZVXNotice(ZVXNotice::PROVIDE_WORST_THINGSTATE, {{QStringLiteral("state"), state}}));
        QVERIFY2(waitForImage(image, state), qPrintable(state));
    }

    // Signed out: the error image whatever the devices do.
    connector.sendState(true, false, true);
    QVERIFY(waitForImage(QStringLiteral("error"), QStringLiteral("signed-out")));

    notifier.signal(SIGTERM);
    QVERIFY(notifier.waitForExit());
    QVERIFY(QTest::qWaitFor([&] { return shownImage(QStringLiteral("gone")).isEmpty(); }, 5000));
}

QTEST_MAIN(TestTrayDock)
#include "tst_traydock.moc"
