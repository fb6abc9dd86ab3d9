#pragma once

#include "cloudsimulator.h"
#include "oauth2authentication.h"

#include <QNetworkAccessManager>
#include <QTest>

// A cloud simulator on 127.0.0.1 and a real authentication object signed in
// at it with a refresh token of the older issuer: the fixture of the tests
// of the clients that send tokens.
struct SignedInCloud
{
    static inline const QString RefreshToken = QStringLiteral("0123456789abcdef0123456789abcdef");

    CloudSimulator *cloud = nullptr;
    QNetworkAccessManager *nam = nullptr;
    OAuth2Authentication *auth = nullptr;

    // False when the simulator did not start or the sign-in failed.
    bool start(QObject *parent)
    {
        cloud = new CloudSimulator(parent);
        if (cloud->listen() <= 0)
            return false;
        cloud->exportEnvironment();
        nam = new QNetworkAccessManager(parent);
        nam->setAutoDeleteReplies(true);
        auth = new OAuth2Authentication(cloud->baseUrl() + QStringLiteral("/legacy/token"),
                                        cloud->baseUrl() + QStringLiteral("/sso/protocol/openid-connect/token"),
                                        QStringLiteral("ZorvexConnector:2025.04.0.883"), nam, nullptr);
        cloud->acceptedRefreshTokens.insert(RefreshToken);
        auth->requestToken(RefreshToken);
        return QTest::qWaitFor([this] { return auth->isAuth(); }, 5000);
    }
};
