#pragma once

#include "jsonwebtoken.h"

#include <QObject>

// The sign-in state as the cloud clients see it: they read the access token
// whenever they build a request.
class AbstractAuthentication : public QObject
{
    Q_OBJECT
public:
    explicit AbstractAuthentication(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    virtual JsonWebToken accessToken() const = 0;
    virtual bool isAuth() const = 0;

Q_SIGNALS:
    void authenticationStateChanged(bool authenticated);
};
