/*
 * Holds the worker's working state: the devices by interface, the filters that select interfaces,
 * the ports and the check timer. The periodic check changes the device map, while sending and
 * answer handling rely on it.
 */
#pragma once

#include "pavexnetworkdevice.h"
#include "pavexpeerworker.h"

#include <QHash>
#include <QMap>
#include <QTimer>

class PavexPeerWorkerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit PavexPeerWorkerPrivate(PavexPeerWorker *q);

    bool initNetworkDevice(const QNetworkAddressEntry &entry, const QString &hardwareAddress, quint16 requestPort,
                           quint16 responsePort);
    void broadcast(const QByteArray &data);
    void clearNetworkDevices();
    void parseDiscoveryResponse(const PavexNetworkDevice::PavexInfo &response);
    void parseGetResponse(const PavexNetworkDevice::PavexInfo &response);
    QString formatProperties(const StringMap &properties) const;
    // Refuses requests whose text could be read as something else.
    bool checkRequest(const QString &hardwareAddress, const StringMap &properties) const;

    StringFilter addressState;
    StringFilter interfaceFilter;
    // Null until the first start; isRunning() reads its activity.
    QTimer *recheckTimer = nullptr;
    // Interface hardware address -> its device, owned here: whoever removes an entry deletes the
    // device.
    QMap<QString, PavexNetworkDevice *> networkDevices;
    // Hardware address (upper case) -> the sender of its last discovery answer.
    QHash<QString, QHostAddress> discoverySenders;
    // Remembered from the last start, because later checks and the restart after a filter change
    // bind with them again.
    quint16 requestPort = PavexProtocol::DefaultRequestPort;
    quint16 responsePort = PavexProtocol::DefaultResponsePort;
    PavexPeerWorker *q;

public Q_SLOTS:
    void processResponse(const PavexNetworkDevice::PavexInfo &response);
    void checkForInterfaces();
};
