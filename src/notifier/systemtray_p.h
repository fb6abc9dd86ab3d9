/*
 * Holds the tray's widgets and the two states from which SystemTray's icon, tooltip and balloons
 * are made.
 */
#pragma once

#include "systemtray.h"

#include <QSystemTrayIcon>

class NotifierSystemTrayIcon;
class QAction;
class QMenu;

class SystemTrayPrivate : public QObject
{
    Q_OBJECT
public:
    explicit SystemTrayPrivate(SystemTray *q);
    ~SystemTrayPrivate() override;

    void setToolTip(const QString &text);
    void updateTray();
    void showThingStateMessage();
    QString thingStateText() const;

    NotifierSystemTrayIcon *trayIcon = nullptr;
    /* Not owned by the icon or a parent; deleted after trayIcon, which refers to it. */
    QMenu *menu = nullptr;
    QAction *quitAction = nullptr;
    QAction *signOutAction = nullptr;
    QAction *signInAction = nullptr;
    QAction *licensesAction = nullptr;
    SystemTray::State productState = SystemTray::Unknown;
    /* Starts as "none", meaning no thing state to show. */
    QString thingState = QStringLiteral("none");
    SystemTray *q;

public Q_SLOTS:
    void activateTrayIcon(QSystemTrayIcon::ActivationReason reason);
};
