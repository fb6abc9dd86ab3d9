/*
 * Turns thing-state names into built-in icon images and shows balloon messages; the constructor
 * starts with "none" so that an image is set before the icon is made visible.
 */
#include "notifiersystemtrayicon.h"

#include <QHash>
#include <QIcon>

NotifierSystemTrayIcon::NotifierSystemTrayIcon(QObject *parent)
    : QSystemTrayIcon(parent)
{
    setIconColor(QStringLiteral("none"));
}

QString NotifierSystemTrayIcon::imagePath(const QString &state)
{
    static const QHash<QString, QString> images{
        {QStringLiteral("none"), QStringLiteral(":/NotifierIconDefault")},
        {QStringLiteral("gray"), QStringLiteral(":/NotifierIconDisconnect")},
        {QStringLiteral("yellow"), QStringLiteral(":/NotifierIconWarn")},
        {QStringLiteral("red"), QStringLiteral(":/NotifierIconError")},
    };
    // A name without an entry gets the default image: "green", which SystemTrayPrivate sets while
    // connected with no thing state, looks like "none".
    return images.value(state, QStringLiteral(":/NotifierIconDefault"));
}

void NotifierSystemTrayIcon::setIconColor(QString state)
{
    setIcon(QIcon(imagePath(state)));
}

void NotifierSystemTrayIcon::showStateMessage(const QString &title, const QString &message,
                                              QSystemTrayIcon::MessageIcon icon, int millisecondsTimeoutHint)
{
    showMessage(title, message, icon, millisecondsTimeoutHint);
    Q_EMIT messageShown(title, message, icon, millisecondsTimeoutHint);
}
