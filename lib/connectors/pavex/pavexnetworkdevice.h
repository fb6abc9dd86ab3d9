/*
 * Declares an object that broadcasts requests from one interface address and signals the datagrams
 * that answer them. Callers bind it first, may move it to another address later, and receive
 * answers as sender, port and raw bytes.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QObject>

class PavexNetworkDevicePrivate;

// The request and response sockets of one interface address.
class PavexNetworkDevice : public QObject
{
    Q_OBJECT
public:
    struct PavexInfo
    {
        QHostAddress sender;
        quint16 senderPort = 0;
        QByteArray datagram;
    };

    explicit PavexNetworkDevice(const QNetworkAddressEntry &entry, QObject *parent = nullptr);
    ~PavexNetworkDevice() override;

    bool bind(quint16 requestPort, quint16 responsePort);
    // The entry last given, whether or not binding to it succeeded.
    QNetworkAddressEntry entry() const;
    // Both sockets are bound.
    bool isBound() const;
    bool rebind(const QNetworkAddressEntry &entry, quint16 requestPort, quint16 responsePort);
    void broadcast(const QByteArray &data);

Q_SIGNALS:
    void response(const PavexNetworkDevice::PavexInfo &response);

private:
    friend class PavexNetworkDevicePrivate;
    PavexNetworkDevicePrivate *d;
};

Q_DECLARE_METATYPE(PavexNetworkDevice::PavexInfo)
