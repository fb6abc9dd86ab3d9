/*
 * Sends searches and sorts incoming messages into signals by type and NTS header. startListening()
 * has to come before any search, because sending goes only through sockets already bound;
 * processMessage() then receives just the valid messages.
 */
#pragma once

#include "ssdpmessage.h"
#include "ssdpmulticastpeer.h"

// Searching side of SSDP: reports every answer and notification unfiltered.
class SsdpClient : public SsdpMulticastPeer
{
    Q_OBJECT
public:
    explicit SsdpClient(QObject *parent = nullptr);

    static SsdpServiceDiscovery discoveryFrom(const SsdpMessage &message);

Q_SIGNALS:
    void searchResponseReceived(const SsdpServiceDiscovery &discovery);
    void serviceAlive(const SsdpServiceDiscovery &discovery);
    void serviceByeBye(const QString &usn);

public Q_SLOTS:
    void startListening();
    void sendDiscoverAll(quint16 port = ssdpPort);
    void sendDiscover(const QString &target, quint16 port = ssdpPort);

    void processMessage(SsdpMessage *message) override;
};
