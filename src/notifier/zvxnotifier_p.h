#pragma once

#include "legacyinterface.h"
#include "loginsequence.h"
#include "systemtray.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDateTime>
#include <QObject>

#include <functional>

class LanguageManager;
class QLocalSocket;
class QTimer;
class ZvxNotifier;

class ZvxNotifierPrivate : public QObject
{
    Q_OBJECT
public:
    explicit ZvxNotifierPrivate(ZvxNotifier *q);

    void init();
    void openSignInPage(const QString state, const QString challenge);
    // The connector's loopback HTTP port: the one its confirmation names,
    // else ZVXHTTPPORT, else 50321.
    static int redirectPort(int namedPort = 0);

    SystemTray *tray = nullptr;
    LanguageManager *languageManager = nullptr;
    QCommandLineParser parser;
    QCommandLineOption noSignInOption;
    QString redirectUrl;
    QString loginUrl;
    SystemTray::State productState = SystemTray::Unknown;
    bool firstStateUpdate = true;
    LegacyInterface *legacyInterface = nullptr;
    QTimer *reconnectTimer = nullptr;
    QDateTime lastStillLookingWarning;
    // The sign-in handed to the connector and not yet confirmed by it.
    LoginSequence pendingLogin;
    // The port named by the connector's last confirmation (0: none).
    int confirmedPort = 0;
    // Time source of the still-looking warning; tests move it on.
    std::function<QDateTime()> clock;
    ZvxNotifier *q;

    static constexpr int ReconnectIntervalMs = 1000;
    static constexpr qint64 StillLookingIntervalSecs = 600;

public Q_SLOTS:
    void signIn();
    void applyCloudStateUpdateAndSignIn(LegacyInterface::AuthState lc);
    void handleLocalConnection(QLocalSocket *client);

private:
    void setupLanguage();
    void setupTray();
    void scheduleReconnect();
    void warnStillLooking();
    void confirmLogin(const QString &state, const QString &challenge);
};
