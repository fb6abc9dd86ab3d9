#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <functional>

// Decides whether a device that unauthenticated discovery (Pavex, SSDP)
// reported may be created. Anyone on the network can forge such reports, and
// every device costs threads, descriptors and store files, so there is a
// total cap, a rate of new devices per minute and a reserve of descriptors.
// Refusals are logged once per source. One per process, shared by every
// discovery path; usable from any thread.
class DiscoveryAdmission
{
public:
    static constexpr int DefaultMaxDevices = 200;      // ZVXMAXDISCOVEREDDEVICES
    static constexpr int DefaultDevicesPerMinute = 30; // ZVXNEWDEVICESPERMINUTE
    // Descriptors kept free: a device takes about seven and the process
    // needs room for its stores, sockets and log files.
    static constexpr long DescriptorReserve = 128;

    static DiscoveryAdmission &instance();

    // True when a new device for serial, reported from source (an address),
    // may be created now; counts it when it may.
    bool admit(const QString &source, const QString &serial);
    // The devices the registry already holds count against the cap.
    void setKnownDevices(int count);

    // Tests: limits, clock and descriptor count instead of the environment
    // and the system's; the counts start afresh.
    using Clock = std::function<QDateTime()>;
    using FreeDescriptors = std::function<long()>;
    void reset(int maxDevices, int perMinute, Clock clock = {}, FreeDescriptors freeDescriptors = {});

private:
    DiscoveryAdmission();
    bool refuse(const QString &source, const QString &why);

    QMutex m_mutex;
    int m_maxDevices;
    int m_perMinute;
    int m_known = 0;
    int m_admitted = 0;
    QList<QDateTime> m_recent; // admissions within the last minute
    QSet<QString> m_refusedSources;
    Clock m_clock;
    FreeDescriptors m_freeDescriptors;
};
