#pragma once

#include "graphqlquery.h"
#include "logburst.h"
#include "restrequest.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>

class CloudManager;
class GraphQLApi;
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

    // The callback runs exactly once; unsent queries answer at once with 0
    // (no GraphQL client yet, realtime connection down) or 401.
    void query(const GraphQLQuery &query, std::function<void(int, const QVariantMap &)> callback, bool authorized);
    void subscribe(const GraphQLQuery &query, std::function<void(const QVariantMap &)> callback);
    void unsubscribe(const GraphQLQuery &query);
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
    // The stored refresh token and organisation; read again while the store
    // has no room to open. initialized() follows the first answer.
    void readStoredSignIn(quint64 readIn, bool starting);
    // The stored organisation, then then(). A read that fails leaves it
    // unknown (never none), and one that may heal is made again until it
    // answers or a connection tells the organisation.
    void readStoredOrg(const std::function<void()> &then);
    void storeRefreshToken();
    void storeConnectedOrg();
    // A write that found no room goes again after
    // UnqliteStorage::fullRetryInterval(), with the value of that moment,
    // until it commits; *retrying is set while one is due.
    void storeFailed(const char *what, int code, bool *retrying, void (CloudManagerPrivate::*again)());
    void scheduleUserInformationRetry();
    void clearUserInformation();
    void setConnectedOrg(const QString &org);
    void setConnected(bool connected);

public:
    StorageProvider *storage;
    QNetworkAccessManager *networkAccessManager = nullptr;
    GraphQLApi *graphQLApi = nullptr;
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
    // False while the stored organisation could not be read: the next
    // connection cannot tell it from another one, and counts as a change.
    bool connectedOrgKnown = true;
    // Raised at every connection, which tells the organisation.
    quint64 orgTold = 0;
    // A read of the organisation is due again.
    bool orgReadDue = false;
    QString appId;
    QVariantMap userInformation;
    CloudManager *q;
    QTimer reconnectResetTimer;
    int reconnectAttempts = 0;
    QList<int> reconnectDelays;
    // A failed "/user" is asked again while signed in, with growing delays.
    QTimer userInformationRetryTimer;
    int userInformationFailures = 0;
    // Raised whenever the sign-in ends: a "/user" answer to a request of an
    // earlier sign-in is dropped.
    quint64 userInformationGeneration = 0;
    int userInformationRetryInitialMs = 5000;
    int probeTimeoutMs = 10000;
    // The pause before the next probe of a server that could not be reached.
    int probeRetryMs = 5000;
    bool refreshTokenRetry = false;
    bool connectedOrgRetry = false;
    LogBurst storeLines;
};
