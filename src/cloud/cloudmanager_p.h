#pragma once

#include "restrequest.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class CloudManager;
class OAuth2Authentication;
class QNetworkAccessManager;
class RestApi;
class StorageProvider;

class CloudManagerPrivate : public QObject
{
    Q_OBJECT
    friend class CloudManager;

public:
    CloudManagerPrivate(StorageProvider *storage, const QString &appId, CloudManager *q, QObject *parent);
    ~CloudManagerPrivate() override;

    void sendRestRequest(const QString &path, const RestRequestMethod &method, const QVariantMap &body,
                         std::function<void(int, const QVariantMap &)> callback);
    void sendRestRequest(const QString &path, const QVariantMap &body,
                         std::function<void(int, const QVariantMap &)> callback);
    void signOut();
    void requestUserInformation();
    void tryReconnectAfterTimeout();
    void init();
    // False, with the refusal logged, while the server has not answered yet.
    bool authReady(const char *refusal) const;

Q_SIGNALS:
    void userInformationChanged(QVariantMap information);
    void connectedOrgChanged(QString org);
    void initialized();

public Q_SLOTS:
    void connected();
    void disconnected();

private Q_SLOTS:
    void resetReconnectTimeout();
    void initNetworkAccess();

private:
    int reconnectTimeout() const;
    void clearUserInformation();
    void setConnectedOrg(const QString &org);
    void setConnected(bool connected);

public:
    StorageProvider *storage;
    QNetworkAccessManager *networkAccessManager = nullptr;
    OAuth2Authentication *auth = nullptr;
    RestApi *restApi = nullptr;
    QString restApiUrl;
    QString webSocketUrl;
    QString legacyAuthUrl;
    QString authUrl;
    QString graphQlUrl;
    QString graphQlSocketUrl;
    bool realtimeConnected = false;
    QString connectedOrg;
    QString appId;
    QVariantMap userInformation;
    CloudManager *q;
    QTimer reconnectResetTimer;
    int reconnectAttempts = 0;
};
