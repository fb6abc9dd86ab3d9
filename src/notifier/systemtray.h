#pragma once

#include <QObject>
#include <QString>

class SystemTrayPrivate;

// The notifier's user interface: the tray icon with its tooltip, balloon
// messages and context menu. Shows the connector's cloud state (the product
// state) and, while signed in and connected, the worst device state.
class SystemTray : public QObject
{
    Q_OBJECT
public:
    enum State : qint32 {
        Unknown = 0,
        NotAuthorizedAndNotConnectedToCloud = 1,
        AuthorizedAndNotConnectedToCloud = 2,
        AuthorizedAndConnectedToCloud = 3,
        AttemptingAuthorization = 4,
    };
    Q_ENUM(State)

    explicit SystemTray(QObject *parent = nullptr);
    ~SystemTray() override;

Q_SIGNALS:
    void signOutRequested();
    void quitRequested();
    void openRequested();
    void showLicensesRequested();

public Q_SLOTS:
    void setProductState(SystemTray::State state);
    void setThingState(QString state);
    void setSignOutEnabled(bool enabled);

private:
    SystemTrayPrivate *d;
    friend class SystemTrayPrivate;
};
