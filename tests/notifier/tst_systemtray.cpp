/*
 * Drives one tray object through its public setters and reads the outcome from its private object,
 * found as a child: tooltip, icon pixels, balloons and menu. Icons are compared as rendered
 * pixels, always by way of the same two helpers. User input is imitated by triggering menu actions
 * or emitting the icon's own signals, and signal spies count what the tray passes on. The tests
 * build their own trays, so no state carries over from one to the next.
 */
#include "notifiersystemtrayicon.h"
#include "systemtray.h"
#include "systemtray_p.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace {

// Both sides of a comparison pass through here because QImage equality depends on size and pixel
// format as well as on the pixels.
QImage rendered(const QIcon &icon)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Goes through QIcon rather than loading the image directly, so the expected picture is scaled on
// the same path as the tray's own icon.
QImage image(const QString &resource)
{
    return rendered(QIcon(resource));
}

} // namespace

// The tray's display (tooltip, image, balloon) for every product state and
// thing state, and the menu and icon clicks turned into its signals. No
// catalogue is installed: texts show their source texts.
class TestSystemTray : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void imagesAreBuiltInAndDistinct();
    void display_data();
    void display();
    void eachThingStateShowsABalloon();
    void menuAndClicks();
    void signOutCanBeDisabled();
};

void TestSystemTray::imagesAreBuiltInAndDistinct()
{
    // The default image has to stay first: the check of a new icon at the end takes paths.first().
    const QStringList paths{QStringLiteral(":/NotifierIconDefault"), QStringLiteral(":/NotifierIconDisconnect"),
                            QStringLiteral(":/NotifierIconWarn"), QStringLiteral(":/NotifierIconError")};
    QList<QImage> images;
    for (const QString &path : paths) {
        // A null image means that the resource is absent or that no image reader could decode it,
        // so this also covers the reader the pictures need.
        QImage svg(path);
        QVERIFY2(!svg.isNull(), qPrintable(path));
        QCOMPARE(svg.size(), QSize(512, 512));
        // The small rendering is kept, not the 512 pixel one, so the images have to differ at the
        // size the other tests compare.
        images << image(path);
    }
    // Compares each pair once; four images give six comparisons.
    for (int i = 0; i < images.size(); ++i)
        for (int j = i + 1; j < images.size(); ++j)
            QVERIFY(images.at(i) != images.at(j));
    // A new icon shows the default image before any state arrives.
    NotifierSystemTrayIcon icon;
    QCOMPARE(rendered(icon.icon()), image(paths.first()));
}

// Supplies the rows for display(), which runs once per row. Only product state 3 lets the thing
// state count; the other product states expect their own tooltip and the error image whatever the
// devices report. States are plain numbers here, so a value without a display entry can be a row
// too.
void TestSystemTray::display_data()
{
    QTest::addColumn<int>("productState");
    QTest::addColumn<QString>("thingState");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("image");

    const QString error = QStringLiteral(":/NotifierIconError");
    const QString normal = QStringLiteral(":/NotifierIconDefault");
    QTest::newRow("unknown") << 0 << "green" << "Service not running" << error;
    QTest::newRow("not authorised, red") << 1 << "red" << "Not authorised" << error;
    QTest::newRow("cloud disconnected") << 2 << "none" << "Cloud disconnected" << error;
    QTest::newRow("refreshing") << 4 << "yellow" << "Trying to refresh authorisation" << error;
    // A product state the display does not know falls back to the text and image of state 1.
    QTest::newRow("state without entry") << 7 << "none" << "Not authorised" << error;
    // "none" leaves the product state's own tooltip in place; any other thing state replaces it
    // with an event text, as the rows below show.
    QTest::newRow("connected, none") << 3 << "none" << "Cloud connected" << normal;
    QTest::newRow("connected, green") << 3 << "green" << "INFOEVENT" << normal;
    // Gray shares its tooltip with green, so only the image tells them apart.
    QTest::newRow("connected, gray") << 3 << "gray" << "INFOEVENT" << ":/NotifierIconDisconnect";
    QTest::newRow("connected, yellow") << 3 << "yellow" << "WARNINGEVENT" << ":/NotifierIconWarn";
    QTest::newRow("connected, red") << 3 << "red" << "ERROREVENT" << error;
    QTest::newRow("connected, other text") << 3 << "purple" << "INFOEVENT" << normal;
    // "Red" is not taken for "red": it gets the same information text and default image as the
    // unknown "purple", not the error image.
    QTest::newRow("keys are case-sensitive") << 3 << "Red" << "INFOEVENT" << normal;
}

void TestSystemTray::display()
{
    QFETCH(int, productState);
    QFETCH(QString, thingState);
    QFETCH(QString, tooltip);
    QFETCH(QString, image);

    // Both orders of arrival end in the same display.
    for (bool thingFirst : {false, true}) {
        // A fresh tray for each order, otherwise the second pass would start with the states the
        // first one left behind.
        SystemTray tray;
        auto *d = tray.findChild<SystemTrayPrivate *>();
        QVERIFY(d);
        if (thingFirst) {
            tray.setThingState(thingState);
            tray.setProductState(SystemTray::State(productState));
        } else {
            tray.setProductState(SystemTray::State(productState));
            tray.setThingState(thingState);
        }
        QCOMPARE(d->trayIcon->toolTip(), tooltip);
        // The leading colons are needed: the fetched column named image hides the helper function
        // of that name.
        QCOMPARE(rendered(d->trayIcon->icon()), ::image(image));
    }
}

void TestSystemTray::eachThingStateShowsABalloon()
{
    SystemTray tray;
    auto *d = tray.findChild<SystemTrayPrivate *>();
    // The spy has to exist before the first report, as it records only what is emitted after its
    // creation.
    QSignalSpy balloons(d->trayIcon, &NotifierSystemTrayIcon::messageShown);
    // Thing state, balloon title and balloon icon in the order of the reports. The last entry
    // repeats the one before it, so a tray that skipped unchanged states would show five balloons
    // instead of six.
    const QList<std::tuple<QString, QString, int>> expected{
        {QStringLiteral("red"), QStringLiteral("ERROREVENT"), QSystemTrayIcon::Critical},
        {QStringLiteral("yellow"), QStringLiteral("WARNINGEVENT"), QSystemTrayIcon::Warning},
        {QStringLiteral("green"), QStringLiteral("INFOEVENT"), QSystemTrayIcon::Information},
        {QStringLiteral("gray"), QStringLiteral("INFOEVENT"), QSystemTrayIcon::Information},
        {QStringLiteral("none"), QStringLiteral("INFOEVENT"), QSystemTrayIcon::Information},
        {QStringLiteral("none"), QStringLiteral("INFOEVENT"), QSystemTrayIcon::Information},
    };
    // Whatever the product state: a balloon per report, repeats included.
    tray.setProductState(SystemTray::NotAuthorizedAndNotConnectedToCloud);
    for (const auto &[state, title, icon] : expected)
        tray.setThingState(state);
    // No waiting here: the balloons have to be emitted inside setThingState() itself.
    QCOMPARE(balloons.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(balloons.at(i).at(0).toString(), std::get<1>(expected.at(i)));
        QCOMPARE(balloons.at(i).at(1).toString(), QString());
        QCOMPARE(balloons.at(i).at(2).toInt(), std::get<2>(expected.at(i)));
        QCOMPARE(balloons.at(i).at(3).toInt(), 10000);
    }
    // A product state change alone shows none.
    tray.setProductState(SystemTray::AuthorizedAndConnectedToCloud);
    // Still six, although the tray now goes from signed out to connected and its display changes.
    QCOMPARE(balloons.size(), expected.size());
}

void TestSystemTray::menuAndClicks()
{
    SystemTray tray;
    auto *d = tray.findChild<SystemTrayPrivate *>();
    QCOMPARE(d->trayIcon->contextMenu(), d->menu);
    QStringList texts;
    for (QAction *action : d->menu->actions()) {
        texts << action->text();
        QVERIFY(action->isEnabled());
    }
    // Fixes the order too, since the entries are triggered by position further down.
    QCOMPARE(texts, (QStringList{"Quit", "Sign out", "Sign in", "Licenses"}));
    // Visibility is demanded only where the desktop offers a tray; without one, the rest of the
    // test still runs.
    QVERIFY(d->trayIcon->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable());

    QSignalSpy quit(&tray, &SystemTray::quitRequested);
    QSignalSpy signOut(&tray, &SystemTray::signOutRequested);
    QSignalSpy open(&tray, &SystemTray::openRequested);
    QSignalSpy licenses(&tray, &SystemTray::showLicensesRequested);
    const QList<QAction *> actions = d->menu->actions();
    actions.at(0)->trigger();
    actions.at(1)->trigger();
    actions.at(2)->trigger();
    actions.at(3)->trigger();
    QCOMPARE(quit.size(), 1);
    QCOMPARE(signOut.size(), 1);
    QCOMPARE(open.size(), 1);
    QCOMPARE(licenses.size(), 1);

    // A click, a double click and a balloon click open; the rest do not.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Context,
                        QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown})
        Q_EMIT d->trayIcon->activated(reason);
    // The signals are emitted by hand, so the test needs neither a real tray nor a mouse.
    Q_EMIT d->trayIcon->messageClicked();
    // One from the "Sign in" entry, one each from Trigger and DoubleClick, and one from the
    // balloon: four.
    QCOMPARE(open.size(), 4);
    // Still one each from the menu, so no click on the icon led to another request.
    QCOMPARE(quit.size() + signOut.size() + licenses.size(), 3);
}

void TestSystemTray::signOutCanBeDisabled()
{
    SystemTray tray;
    auto *d = tray.findChild<SystemTrayPrivate *>();
    QSignalSpy signOut(&tray, &SystemTray::signOutRequested);
    tray.setSignOutEnabled(false);
    // Sign-out must be the only entry switched off; the others stay enabled.
    for (QAction *action : d->menu->actions())
        QCOMPARE(action->isEnabled(), action != d->signOutAction);
    // Triggering a disabled action from code has no effect either, so the request cannot slip
    // through.
    d->signOutAction->trigger();
    QCOMPARE(signOut.size(), 0);
    tray.setSignOutEnabled(true);
    d->signOutAction->trigger();
    // The spy has been counting since before the entry was disabled, so one means that only the
    // second trigger got through.
    QCOMPARE(signOut.size(), 1);
}

// Creates the QApplication that the tray's menu and icon need before any test runs.
QTEST_MAIN(TestSystemTray)
#include "tst_systemtray.moc"
