#pragma once

#include "pavexinformation.h"
#include "pavexprotocol.h"

#include "networkhelper.h"

#include <QMap>
#include <QObject>

class PavexPeerWorkerPrivate;

// Lives in the thread "Pavex": one socket pair per usable interface, requests
// sent at once while running and held back while stopped.
class PavexPeerWorker : public QObject
{
    Q_OBJECT
public:
    explicit PavexPeerWorker(QObject *parent = nullptr);
    ~PavexPeerWorker() override;

    bool isRunning() const;
    void sendRequest(const QString &requestId, const QString &text);
    // Held requests by request id (for inspection).
    QMap<QString, QString> writeQueue() const { return m_writeQueue; }
    PavexPeerWorkerPrivate *privatePart() const { return d; }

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
    void executeDelayedWrites();

Q_SIGNALS:
    void deviceDiscovered(PavexInformation information);
    void getResponseReceived(PavexInformation information);
    void connected();
    void connectionFailed();
    // A discovery request went out (not when it was only queued).
    void discoverySent();

private:
    friend class PavexPeerWorkerPrivate;
    PavexPeerWorkerPrivate *d;
    QMap<QString, QString> m_writeQueue;
};
