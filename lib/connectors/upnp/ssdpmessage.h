#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

class SsdpMessagePrivate;

// SSDP wire constants shared by the client, the service and the control point.
extern const QHostAddress ssdpMulticastAddress; // 239.255.255.250
constexpr quint16 ssdpPort = 1900;
constexpr int ssdpSearchWait = 3; // MX
// Both sides of the system write DATE in this form, always in UTC.
extern const QString ssdpDateFormat; // "dd.MM.yyyy hh:mm:ss.zzz"

// What one SSDP answer or notification told about a service.
struct SsdpServiceDiscovery
{
    QString senderAddress;
    QString location;
    QString serviceType;
    QString usn;
    QDateTime receivedAt;
    QDateTime date;
    QString cacheControl;
    QString server;

    // The six text fields alone, without the two times.
    bool sameTexts(const SsdpServiceDiscovery &other) const;
    bool operator==(const SsdpServiceDiscovery &other) const;
    bool operator!=(const SsdpServiceDiscovery &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(SsdpServiceDiscovery)

// One received SSDP datagram, parsed at construction.
class SsdpMessage : public QObject
{
    Q_OBJECT
public:
    enum Type { Notify = 0, MSearch = 1, SearchResponse = 2, Invalid = 3 };
    Q_ENUM(Type)

    SsdpMessage(QObject *parent, const QString &text, const QString &senderAddress,
                int senderPort, const QString &interfaceName);
    ~SsdpMessage() override;

    bool isValid() const;
    int type() const;
    QString senderAddress() const;
    int senderPort() const;
    QString interfaceName() const;
    // Header value by name, case-insensitive; empty when absent.
    QString header(const QString &name) const;

private:
    SsdpMessagePrivate *d;
};

// The texts the system sends. The search-port line is added only when
// searchPort is not the SSDP port.
namespace SsdpText {
QByteArray searchRequest(const QString &target);
QByteArray alive(int maxAge, const QString &location, const QString &nt, const QString &server,
                 const QString &usn, quint16 searchPort);
QByteArray byeBye(const QString &nt, const QString &usn);
QByteArray searchResponse(int maxAge, const QDateTime &date, const QString &location,
                          const QString &server, const QString &st, const QString &usn,
                          quint16 searchPort);
} // namespace SsdpText
