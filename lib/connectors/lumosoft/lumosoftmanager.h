#pragma once

#include <QList>
#include <QObject>

class Device;
class LumoSoftConnection;

// The LumoSoft connection's entry point into the connector: owns the local
// socket on which the imaging software delivers its frames.
class LumoSoftManager : public QObject
{
    Q_OBJECT
public:
    explicit LumoSoftManager(QObject *parent);

Q_SIGNALS:
    // A device created from a frame of a serial nobody knew.
    void newDeviceDiscovered(Device *device);

public Q_SLOTS:
    // Makes every connection listen.
    void start();

private:
    QList<LumoSoftConnection *> m_connections;
};
