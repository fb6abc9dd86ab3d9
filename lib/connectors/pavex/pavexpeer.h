#pragma once

#include "pavexinformation.h"
#include "pavexprotocol.h"

#include "networkhelper.h"

#include <QObject>

class PavexPeerPrivate;
class PavexPeerWorker;

// The connector's one endpoint of the Pavex protocol. Every call is queued to
// the worker in the thread "Pavex" in the order it was made. Answers come
// back coalesced per device (see PavexPeerInbox), never one event per datagram.
class PavexPeer : public QObject
{
    Q_OBJECT
public:
    explicit PavexPeer(QObject *parent = nullptr);
    ~PavexPeer() override;
    PavexPeerPrivate *privatePart() const { return d; }

public Q_SLOTS:
    void start(quint16 requestPort = PavexProtocol::DefaultRequestPort,
               quint16 responsePort = PavexProtocol::DefaultResponsePort);
    void stop();
    void discover();
    void get(const QString &hardwareAddress);
    void put(const QString &hardwareAddress, const QString &key, const QString &value);
    void put(const QString &hardwareAddress, const StringMap &properties);
    void apply(const QString &hardwareAddress, const QString &key, const QString &value);
    void apply(const QString &hardwareAddress, const StringMap &properties);
    void setNetworkAddressState(const QString &address, bool enable);
    void setInterfaceFilter(const StringFilter &interfaceSettings);

Q_SIGNALS:
    void deviceDiscovered(PavexInformation information);
    // Right after deviceDiscovered: the same device's discovery answer came
    // this many times more while the first waited for the main thread.
    void discoveryRepeated(PavexInformation information, int repeats);
    void getResponseReceived(PavexInformation information);
    void connectionFailed();
    void connected();
    // A discovery request left the worker; answers after this one belong to it.
    void discoverySent();

private:
    PavexPeerPrivate *d;
};
