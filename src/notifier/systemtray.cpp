/*
 * Turns two stored values, the product state and the thing state, into the tray's icon, tooltip
 * and balloons, and user actions into SystemTray's signals. The two state setters store their
 * value and call updateTray(), which rebuilds icon and tooltip from both; setThingState() also
 * shows a balloon. A click on the icon or a balloon and the sign-in action all end in
 * openRequested(). Menu texts are translated in the constructor, so the catalogues must be
 * installed before a SystemTray is made.
 */
#include "systemtray.h"
#include "systemtray_p.h"

#include "languagemanager.h"
#include "notifiersystemtrayicon.h"

#include <QAction>
#include <QCoreApplication>
#include <QHash>
#include <QLoggingCategory>
#include <QMenu>

// Debug only, hidden by default: what the tray shows, in the language the
// user sees it in, for a desktop without a tray host (and for tests).
Q_LOGGING_CATEGORY(lcZvxTray, "zvx.tray")

namespace {

constexpr int kBalloonMs = 10000;

// The context here must equal the one in the QT_TRANSLATE_NOOP marks, or the lookup misses the
// catalogue entry and returns the source text.
QString trayText(const char *sourceText)
{
    return QCoreApplication::translate("SystemTrayPrivate", sourceText);
}

// Translated once, with the catalogues installed when the first tray updates.
const QHash<int, QString> &tooltips()
{
    static const QHash<int, QString> table{
        {SystemTray::Unknown, trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Service not running"))},
        {SystemTray::NotAuthorizedAndNotConnectedToCloud,
         trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Not authorised"))},
        {SystemTray::AuthorizedAndNotConnectedToCloud,
         trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Cloud disconnected"))},
        {SystemTray::AuthorizedAndConnectedToCloud, trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Cloud connected"))},
        {SystemTray::AttemptingAuthorization,
         trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Trying to refresh authorisation"))},
    };
    return table;
}

const QHash<QString, QString> &thingStateIdentifiers()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("red"), QStringLiteral(QT_TRANSLATE_NOOP("tray icon", "ERROREVENT"))},
        {QStringLiteral("yellow"), QStringLiteral(QT_TRANSLATE_NOOP("tray icon", "WARNINGEVENT"))},
        {QStringLiteral("green"), QStringLiteral(QT_TRANSLATE_NOOP("tray icon", "INFOEVENT"))},
    };
    return table;
}

} // namespace

SystemTrayPrivate::SystemTrayPrivate(SystemTray *q)
    : QObject(q)
    , q(q)
{
    trayIcon = new NotifierSystemTrayIcon(this);
    // Has no parent, and the icon does not take ownership, so the destructor deletes it; the
    // actions are its children and go with it.
    menu = new QMenu();
    quitAction = new QAction(trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Quit")), menu);
    signOutAction = new QAction(trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Sign out")), menu);
    signInAction = new QAction(trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Sign in")), menu);
    licensesAction = new QAction(trayText(QT_TRANSLATE_NOOP("SystemTrayPrivate", "Licenses")), menu);
    qCDebug(lcZvxTray) << "Menu:" << quitAction->text() << signOutAction->text() << signInAction->text()
                       << licensesAction->text();
    menu->addAction(quitAction);
    menu->addAction(signOutAction);
    menu->addAction(signInAction);
    menu->addAction(licensesAction);
    trayIcon->setContextMenu(menu);
    trayIcon->setVisible(true);
    connect(trayIcon, &QSystemTrayIcon::messageClicked, q, &SystemTray::openRequested);
    // Matched as text at run time: renaming the slot or its argument type still compiles but
    // leaves clicks on the icon without effect.
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
            SLOT(activateTrayIcon(QSystemTrayIcon::ActivationReason)));
}

SystemTrayPrivate::~SystemTrayPrivate()
{
    // The icon goes first (it refers to the menu), then the menu and its actions.
    delete trayIcon;
    trayIcon = nullptr;
    delete menu;
}

void SystemTrayPrivate::activateTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger)
        Q_EMIT q->openRequested();
}

QString SystemTrayPrivate::thingStateText() const
{
    // A state without an identifier, "none" included, takes that of "green", so the lookup uses
    // INFOEVENT.
    const QString identifier =
        thingStateIdentifiers().value(thingState, thingStateIdentifiers().value(QStringLiteral("green")));
    return LanguageManager::translate(QStringLiteral("tray icon"), identifier, QString(), -1);
}

void SystemTrayPrivate::setToolTip(const QString &text)
{
    // updateTray() sets the tooltip on every call; the log gets only texts that differ.
    if (text != trayIcon->toolTip())
        qCDebug(lcZvxTray) << "Tooltip:" << text;
    trayIcon->setToolTip(text);
}

void SystemTrayPrivate::updateTray()
{
    const QHash<int, QString> &texts = tooltips();
    // The thing state matters here only while signed in and connected. With thingState "yellow"
    // the tray then shows the warning, but in AttemptingAuthorization it shows that state's
    // tooltip and the red icon, and "yellow" stays stored until the cloud is connected.
    if (productState == SystemTray::AuthorizedAndConnectedToCloud) {
        if (thingState == QLatin1String("none")) {
            setToolTip(texts.value(SystemTray::AuthorizedAndConnectedToCloud));
            trayIcon->setIconColor(QStringLiteral("green"));
        } else {
            setToolTip(thingStateText());
            trayIcon->setIconColor(thingState);
        }
        return;
    }
    // All other states show red; one without a tooltip falls back to "Not authorised".
    setToolTip(texts.value(productState, texts.value(SystemTray::NotAuthorizedAndNotConnectedToCloud)));
    trayIcon->setIconColor(QStringLiteral("red"));
}

void SystemTrayPrivate::showThingStateMessage()
{
    static const QHash<QString, QSystemTrayIcon::MessageIcon> icons{
        {QStringLiteral("red"), QSystemTrayIcon::Critical},
        {QStringLiteral("yellow"), QSystemTrayIcon::Warning},
        {QStringLiteral("green"), QSystemTrayIcon::Information},
    };
    const QString title = thingStateText();
    qCDebug(lcZvxTray) << "Message:" << title;
    // The title carries the whole message, so the body is empty.
    trayIcon->showStateMessage(title, QString(), icons.value(thingState, QSystemTrayIcon::Information),
                          kBalloonMs);
}

SystemTray::SystemTray(QObject *parent)
    : QObject(parent)
    , d(new SystemTrayPrivate(this))
{
    connect(d->signOutAction, &QAction::triggered, this, &SystemTray::signOutRequested);
    connect(d->quitAction, &QAction::triggered, this, &SystemTray::quitRequested);
    connect(d->signInAction, &QAction::triggered, this, &SystemTray::openRequested);
    connect(d->licensesAction, &QAction::triggered, this, &SystemTray::showLicensesRequested);
}

SystemTray::~SystemTray() = default;

void SystemTray::setProductState(SystemTray::State state)
{
    d->productState = state;
    d->updateTray();
}

void SystemTray::setThingState(QString state)
{
    // The value must be stored first, as both calls below read it. The balloon is requested on
    // each call, even for an unchanged state.
    d->thingState = state;
    d->updateTray();
    d->showThingStateMessage();
}

void SystemTray::setSignOutEnabled(bool enabled)
{
    d->signOutAction->setEnabled(enabled);
}
