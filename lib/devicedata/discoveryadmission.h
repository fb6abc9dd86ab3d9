#pragma once

#include "logburst.h"
#include "platform/descriptors.h"
#include "registeredserials.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

// Decides whether a device that unauthenticated discovery (Pavex, SSDP, the
// imaging software's socket) reported may be created. Anyone on the network
// or the machine can forge such reports, and every device costs threads,
// descriptors and store files, so there is a total cap, a rate of new
// devices per minute and a reserve of descriptors. Refusals are logged once
// per source until an admission succeeds again. One per process, shared by
// every discovery path; usable from any thread.
class DiscoveryAdmission
{
public:
    static constexpr int DefaultMaxDevices = 200;      // ZVXMAXDISCOVEREDDEVICES
    static constexpr int DefaultDevicesPerMinute = 30; // ZVXNEWDEVICESPERMINUTE
    // Descriptors kept free: a device takes about seven and the process
    // needs room for its stores, sockets and log files.
    static constexpr long DescriptorReserve = Platform::DescriptorReserve;
    static constexpr long DescriptorsPerDevice = 8;
    // An admitted creation that never reported its end stops counting after
    // this long.
    static constexpr qint64 PendingLimitSecs = 300;

    // How many more devices the free descriptors (negative: no limit) leave
    // room for above the reserve.
    static long devicesThatFit(long freeDescriptors);

    static DiscoveryAdmission &instance();

    enum class Verdict {
        Admitted,
        HeldSerial, // the serial has a registered device, loaded or not, or one being made
        Full, // the cap or the descriptor reserve is reached
        RateLimited, // until the rate window has room again
    };

    // Admitted when a new device for serial, reported from source (an
    // address), may be created now; counts it until release() when it is.
    // A serial admitted and not released yet is refused to every path.
    // For the serial of a registered device with a blank tree, Admitted
    // means that the creation gives that device its tree (DeviceCreator):
    // one at a time, until release(), and outside the cap and the rate, as
    // no device is added.
    Verdict decide(const QString &source, const QString &serial);
    bool admit(const QString &source, const QString &serial) { return decide(source, serial) == Verdict::Admitted; }
    // Milliseconds until the rate allows one more device; 0 when it does
    // now, -1 when it never does.
    qint64 msUntilRateRoom();
    // The admitted creation for serial has ended: its device was registered
    // (and counts as known from then on) or dropped.
    void release(const QString &serial);
    // The devices the registry holds count against the cap; kept up to date
    // as devices come and go, so a cap reached ends when devices are deleted.
    void setKnownDevices(int count);
    // The registry's serials: no new device is made for a serial it has,
    // whatever the state of its device (a path that does not find the
    // device, because it is not loaded or its tree does not name the serial
    // yet, would make a second one). The registry sets them when it starts
    // and takes them back, by the same pointer, when it ends.
    void setRegisteredSerials(std::shared_ptr<const RegisteredSerials> serials);
    void unsetRegisteredSerials(const RegisteredSerials *serials);
    // Told by the registry when a serial's registration ended or changed:
    // a waiting serial may be admitted now.
    void registrationsChanged() { roomMayHaveComeUp(); }
    // Serials held beside the registry's.
    void setHeldSerials(const QSet<QString> &serials);

    // Told, on the thread that made it, when room for more devices may have
    // come up: an admitted creation ended, the registry shrank or its held
    // serials changed. A listener must not call back into the admission's
    // listener functions; the id removes it.
    using RoomListener = std::function<void()>;
    int addRoomListener(RoomListener listener);
    void removeRoomListener(int id);

    // Tests: limits, clock and descriptor count instead of the environment
    // and the system's; the counts start afresh (a registry's serials stay).
    using Clock = std::function<QDateTime()>;
    using FreeDescriptors = std::function<long()>;
    void reset(int maxDevices, int perMinute, Clock clock = {}, FreeDescriptors freeDescriptors = {});

private:
    DiscoveryAdmission();
    Verdict refuse(Verdict verdict, const QString &source, const std::function<QString()> &why);
    void roomMayHaveComeUp();

    QMutex m_mutex;
    // Under m_mutex; new with every reset().
    std::unique_ptr<LogBurst> m_refusalLines = std::make_unique<LogBurst>();
    int m_maxDevices;
    int m_perMinute;
    int m_known = 0;
    QHash<QString, QDateTime> m_pending; // admitted, not yet released
    QHash<QString, QDateTime> m_filling; // blank devices admitted, not yet released
    QList<QDateTime> m_recent; // admissions within the last minute
    QSet<QString> m_refusedSources;
    QSet<QString> m_heldSerials;
    std::shared_ptr<const RegisteredSerials> m_registered;
    Clock m_clock;
    FreeDescriptors m_freeDescriptors;
    QMutex m_listenerMutex; // held while listeners run, so none runs after its removal
    QHash<int, RoomListener> m_roomListeners;
    int m_nextListenerId = 0;
};
