#pragma once

#include <QObject>

// The realtime connection as the cloud manager drives it.
class AbstractWebSocketApi : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void connected();
    void disconnected();

public Q_SLOTS:
    virtual void connect() = 0;
    virtual void disconnect() = 0;
};
