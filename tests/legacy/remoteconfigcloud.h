#pragma once

// The cloud's side of the remote configuration roads: a cloud simulator that
// takes every thing, the connector's sign-in with it, configuration requests
// on its realtime socket, and the outcomes the connector reports for them.
#include "cloudsimulator.h"
#include "connectorprocess.h"
#include "notifierclient.h"
#include "realtimesimulator.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <utility>

namespace RemoteConfigCloud {

// Where the connector sends the browser on after a sign-in.
inline const QString SignedInPage = QStringLiteral("https://app.example.test/signed-in");

// What the connector needs for a sign-in on these roads: its "/" at
// httpPort, and the pages it sends the browser on to.
inline QList<std::pair<const char *, QString>> signInEnvironment(int httpPort)
{
    return {
        {"ZVXHTTPPORT", QString::number(httpPort)},
        {"ZVXREDIRECT", SignedInPage},
        {"ZVXREDIRECTERROR", QStringLiteral("https://app.example.test/error")},
    };
}

inline QString operationOf(const CloudSimulator::GraphQLRequest &request)
{
    static const QRegularExpression name(QStringLiteral("^(?:mutation|query) *(\\w+)"));
    return name.match(request.query).captured(1);
}

// A configuration change as the subscription delivers it: one value.
inline QVariantMap change(const QString &transactionId, const QString &name, const QVariant &value)
{
    const QVariantMap request{{QStringLiteral("name"), name}, {QStringLiteral("value"), value}};
    return {{QStringLiteral("data"),
             QVariantMap{{QStringLiteral("onConfigurationChange"),
                          QVariantMap{{QStringLiteral("request_status"), QStringLiteral("NEW_REQUEST")},
                                      {QStringLiteral("transaction_id"), transactionId},
                                      {QStringLiteral("request_values"), QVariantList{request}}}}}}};
}

// A cloud that takes everything: things get the id "thing-<serial>".
inline void acceptEverything(CloudSimulator &cloud)
{
    cloud.graphQlHandler = [](const CloudSimulator::GraphQLRequest &request, int *) -> QVariantMap {
        const QString operation = operationOf(request);
        const QVariantMap variables = request.variables;
        QVariantMap data;
        if (operation == QLatin1String("register")) {
            data.insert(QStringLiteral("registerThing"),
                        QVariantMap{{QStringLiteral("id"),
                                     QStringLiteral("thing-") + variables.value(QStringLiteral("serialnum")).toString()}});
        } else if (operation == QLatin1String("meta")) {
            data.insert(QStringLiteral("meta"), QStringLiteral("{}"));
        } else if (operation == QLatin1String("OrgThingsQuery")) {
            data.insert(QStringLiteral("getRootOrg"), QVariantMap{{QStringLiteral("things"), QVariantList()}});
        } else if (operation == QLatin1String("transactionUpdate")) {
            QVariantMap record = variables;
            record.insert(QStringLiteral("transaction_id"), variables.value(QStringLiteral("transactionid")));
            data.insert(QStringLiteral("configurationChange"), record);
        } else {
            data.insert(operation, QVariantMap{{QStringLiteral("ts_mod_latest"), variables.value(QStringLiteral("ts_mod_latest"))},
                                               {QStringLiteral("sn"), variables.value(QStringLiteral("sn"))}});
        }
        return {{QStringLiteral("data"), data}};
    };
}

// A cloud simulator that takes everything, listening, its address in the
// environment of the connectors started from now on; null when it cannot
// listen.
inline std::unique_ptr<CloudSimulator> acceptingCloud()
{
    auto cloud = std::make_unique<CloudSimulator>();
    if (cloud->listen() <= 0)
        return nullptr;
    cloud->exportEnvironment();
    acceptEverything(*cloud);
    return cloud;
}

inline bool received(const CloudSimulator &cloud, const QString &operation, const QString &variable,
                     const QString &value)
{
    return std::any_of(cloud.graphQlRequests.cbegin(), cloud.graphQlRequests.cend(), [&](const auto &request) {
        return operationOf(request) == operation && request.variables.value(variable).toString() == value;
    });
}

// Registered, its data written as the thing, and listening for its
// configuration requests.
inline bool thingIsListening(const CloudSimulator &cloud, const QString &cloudId)
{
    const bool written = std::any_of(cloud.graphQlRequests.cbegin(), cloud.graphQlRequests.cend(),
                                     [&](const CloudSimulator::GraphQLRequest &r) {
                                         return r.query.startsWith(QLatin1String("mutation"))
                                                && r.variables.values().contains(cloudId)
                                                && r.variables.contains(QStringLiteral("ts_mod_latest"));
                                     });
    const bool subscribed = std::any_of(cloud.realtime()->active.cbegin(), cloud.realtime()->active.cend(),
                                        [&](const RealtimeSimulator::Subscription &s) {
                                            return s.query.contains(QLatin1String("onConfigurationChange"))
                                                   && s.variables.value(QStringLiteral("cloudid")) == cloudId;
                                        });
    return received(cloud, QStringLiteral("meta"), QStringLiteral("cloudid"), cloudId) && written && subscribed;
}

// The outcome states the cloud was sent for a transaction of the thing.
inline QStringList outcomes(const CloudSimulator &cloud, const QString &cloudId, const QString &transactionId)
{
    QStringList states;
    for (const auto &request : cloud.graphQlRequests) {
        if (operationOf(request) == QLatin1String("transactionUpdate")
            && request.variables.value(QStringLiteral("cloudid")).toString() == cloudId
            && request.variables.value(QStringLiteral("transactionid")).toString() == transactionId)
            states << request.variables.value(QStringLiteral("state")).toString();
    }
    return states;
}

// The browser's return to the connector's "/" with the authorization code:
// the connector must send it on to the signed-in page and then tell the
// notifier that it is connected. Empty when it did, else what went wrong.
inline QString browserReturns(QNetworkAccessManager &nam, const QUrl &back, NotifierClient &notifier)
{
    QNetworkRequest browser(back);
    browser.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(nam.get(browser));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 15000))
        return QStringLiteral("the connector did not answer the browser");
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString location = QUrl::fromEncoded(reply->rawHeader("Location")).toString(QUrl::RemoveQuery);
    if (status != 301 || location != SignedInPage)
        return QStringLiteral("the browser was answered %1 to %2").arg(status).arg(location);
    std::optional<QVariantMap> cloudState;
    if (!QTest::qWaitFor([&] {
            return (cloudState = notifier.askCloudState()) && cloudState->value(QStringLiteral("isConnected")).toBool();
        }, 20000))
        return QStringLiteral("the notifier never heard that the connector is connected");
    return QString();
}

// A whole sign-in with the cloud simulator as the authorization server: the
// notifier announces it, the cloud issues a code for the connector's "/" at
// httpPort, and the browser comes back with it. name makes the state, code
// and verifier of this sign-in. Empty once the connector is connected, else
// what went wrong and the end of the connector's log.
inline QString signIn(CloudSimulator &cloud, const ConnectorProcess &connector, int httpPort, const QString &name)
{
    NotifierClient notifier(connector.socketPath(QStringLiteral("ZorvexConnector")));
    const QString state = QStringLiteral("state-") + name;
    const QString code = QStringLiteral("code-") + name;
    const QString verifier = QStringLiteral("Verifier_%1_0123456789abcdefghijklmnopqrstuvwxyz").arg(name);
    const QString redirect = QStringLiteral("http://127.0.0.1:%1").arg(httpPort);
    QString problem;
    if (!notifier.isConnected()) {
        problem = QStringLiteral("the notifier could not connect");
    } else if (!notifier.announceSignIn(state, verifier)) {
        problem = QStringLiteral("the connector did not confirm the login sequence");
    } else {
        cloud.issueCode(code, CloudSimulator::challengeFor(verifier), redirect);
        QNetworkAccessManager nam;
        problem = browserReturns(nam, QUrl(redirect + QStringLiteral("/?code=%1&state=%2").arg(code, state)), notifier);
    }
    if (!problem.isEmpty())
        problem += QLatin1Char('\n') + connector.logText().right(6000);
    return problem;
}

// The end of a road: the connector stops as the service manager stops it,
// and every document the cloud was sent was valid.
inline void finishRoad(ConnectorProcess *connector, const CloudSimulator *cloud)
{
    if (connector && connector->process().state() != QProcess::NotRunning) {
        connector->signal(SIGTERM);
        QVERIFY(connector->waitForExit(TestProcess::WaitMs));
    }
    if (cloud)
        QVERIFY2(cloud->invalidDocuments().isEmpty(), qPrintable(cloud->invalidDocuments().join('\n')));
}

} // namespace RemoteConfigCloud
