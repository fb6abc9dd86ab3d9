#pragma once

#include "pavexnetworkdevice.h"

#include <QUdpSocket>

class PavexNetworkDevicePrivate : public QObject
{
    Q_OBJECT
public:
    explicit PavexNetworkDevicePrivate(const QNetworkAddressEntry &entry, PavexNetworkDevice *q);
    ~PavexNetworkDevicePrivate() override;

    bool bindSocket(QUdpSocket *socket, quint16 port, const char *boundText, const char *failedText);

    QUdpSocket *requestSocket;
    QUdpSocket *responseSocket;
    QNetworkAddressEntry entry;
    PavexNetworkDevice *q;

private Q_SLOTS:
    // Reads at most a few datagrams, then gives the event loop its turn;
    // Qt's notifier brings the next pass while datagrams wait.
    void processResponse();
};
