#pragma once

#include <QSystemTrayIcon>

// The notifier's icon in the desktop's tray; shows one of the built-in images
// chosen by a thing-state name.
class NotifierSystemTrayIcon : public QSystemTrayIcon
{
    Q_OBJECT
public:
    explicit NotifierSystemTrayIcon(QObject *parent = nullptr);

    // The resource path of the image shown for a thing state.
    static QString imagePath(const QString &state);

    // Shows a balloon message and reports it (the desktop tells nothing back).
    void showStateMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                          int millisecondsTimeoutHint);

Q_SIGNALS:
    void messageShown(QString title, QString message, QSystemTrayIcon::MessageIcon icon,
                      int millisecondsTimeoutHint);

public Q_SLOTS:
    void setIconColor(QString state);
};
