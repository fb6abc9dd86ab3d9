#pragma once

#include "ssdpmulticastpeer.h"

// Announces the connector by SSDP and answers searches for it; fills the
// UPnP description document that the loopback HTTP server serves.
class SsdpService : public SsdpMulticastPeer
{
    Q_OBJECT
public:
    SsdpService(QObject *parent, quint16 httpPort, const QString &descriptionPath,
                const QString &nt, const QString &usn, const QString &server,
                quint16 listenPort);

    // The filled description; empty until a template has been read.
    QString description() const { return m_description; }
    // Description address announced through the given interface.
    QString location(const QString &interfaceName) const;

    QString nt() const { return m_nt; }
    QString usn() const { return m_usn; }
    quint16 maxAge() const { return m_maxAge; }

public Q_SLOTS:
    void alive();
    void byeBye();
    void editAndSaveDiscoverXML(const QString &filename);

    void processMessage(SsdpMessage *message) override;

private:
    QString m_description;
    quint16 m_httpPort;
    QString m_descriptionPath;
    QString m_nt;
    QString m_usn;
    QString m_server;
    quint16 m_maxAge = 900;
};
