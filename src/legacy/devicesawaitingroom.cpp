#include "devicesawaitingroom.h"

#include "device.h"
#include "devicemanager.h"
#include "deviceworker.h"
#include "logburst.h"
#include "logger.h"
#include "roomwait.h"
#include "storageprovider.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// A registry holds up to the cap of discovered devices: their lines at a
// start on a full disk, and as they load, are bounded alike.
LogBurst &lines()
{
    static LogBurst burst;
    return burst;
}

QString describe(const QUuid &uuid, const QString &serial)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    return serial.isEmpty() ? id : QStringLiteral("%1 (serial %2)").arg(id, Logger::quoted(serial));
}

} // namespace

DevicesAwaitingRoom::DevicesAwaitingRoom(Loaded loaded, QObject *parent)
    : QObject(parent)
    , m_loaded(std::move(loaded))
    , m_timer(new RoomWait(this))
{
    // A round waits for its pause, or less once the disk has more room.
    connect(m_timer, &RoomWait::due, this, &DevicesAwaitingRoom::retry);
}

DevicesAwaitingRoom::~DevicesAwaitingRoom()
{
    delete m_attempt;
}

void DevicesAwaitingRoom::add(const QUuid &uuid, const QString &known)
{
    if (m_waiting.contains(uuid))
        return;
    m_waiting << uuid;
    QString serial = storedDeviceSerial(uuid);
    if (serial.isEmpty())
        serial = known;
    if (lines().admit("not loaded", lcDeviceManager()))
        qCWarning(lcDeviceManager).noquote()
            << QStringLiteral("Cached device %1 is not loaded: its store cannot open (no room on the disk, or no "
                              "access: the store's line says why). It stays registered, start-up goes on without "
                              "it, and it is loaded once its store opens.")
                   .arg(describe(uuid, serial));
    if (!serial.isEmpty())
        m_serials.insert(uuid, serial);
    if (!m_attempt && !m_timer->isActive())
        m_timer->start(int(DeviceManager::roomRetryInterval().count()));
}

DevicesAwaitingRoom::FileMark DevicesAwaitingRoom::markOf(const QString &file)
{
    struct stat info{};
    FileMark mark;
    if (::lstat(QFile::encodeName(file).constData(), &info) != 0)
        return mark;
    mark.exists = true;
    mark.device = info.st_dev;
    mark.inode = info.st_ino;
    mark.mode = info.st_mode;
    mark.size = info.st_size;
    mark.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    mark.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return mark;
}

QList<DevicesAwaitingRoom::FileMark> DevicesAwaitingRoom::marksOf(const QStringList &files)
{
    QList<FileMark> marks;
    for (const QString &file : files)
        marks << markOf(file);
    return marks;
}

QUuid DevicesAwaitingRoom::next(bool *changed)
{
    *changed = false;
    for (const QUuid &uuid : std::as_const(m_waiting)) {
        const auto final = m_final.constFind(uuid);
        if (final == m_final.constEnd())
            return uuid;
        if (marksOf(final->files) != final->marks) {
            *changed = true;
            return uuid;
        }
    }
    return {};
}

void DevicesAwaitingRoom::retry()
{
    if (m_attempt || m_waiting.isEmpty())
        return;
    bool changed = false;
    const QUuid uuid = next(&changed);
    if (uuid.isNull()) {
        // Each waits for its file to change: looked at every round.
        m_failedInRow = 0;
        m_timer->start(int(DeviceManager::roomRetryInterval().count()));
        return;
    }
    if (changed) {
        const Final final = m_final.take(uuid);
        if (lines().admit("file changed", lcDeviceManager()))
            qCInfo(lcDeviceManager).noquote()
                << QStringLiteral("A store file of cached device %1 changed (%2): the device is tried again.")
                       .arg(describe(uuid, m_serials.value(uuid)), final.files.value(0));
    }
    // Made here and handed on only once loaded: one that fails again goes
    // on the thread it lives in.
    m_attemptMarks.clear();
    for (const QString &file : Device::storeFiles(uuid))
        m_attemptMarks.insert(file, markOf(file));
    auto *device = new Device(uuid, QVariantMap());
    m_attempt = device;
    ++m_attempts;
    connect(device, &Device::initialized, this, [this, device] { attemptEnded(device, true); },
            Qt::QueuedConnection);
    connect(
        device, &Device::initializationFailed, this,
        [this, device](int code, const QStringList &files) { attemptEnded(device, false, code, files); },
        Qt::QueuedConnection);
    device->start();
}

void DevicesAwaitingRoom::attemptEnded(Device *device, bool loaded, int code, const QStringList &files)
{
    if (device != m_attempt)
        return;
    m_attempt = nullptr;
    if (!loaded) {
        const QUuid uuid = device->uuid();
        delete device;
        if (!StorageProvider::mayHeal(code) && !files.isEmpty()) {
            // Waiting never mends it: said once, and tried again only once
            // a file of the store changed. The marks are taken now (the
            // attempt itself may have made a file), unless the failing file
            // was replaced while the attempt ran: that may be the mend.
            const FileMark before = m_attemptMarks.value(files.constFirst());
            const FileMark now = markOf(files.constFirst());
            if (m_attemptMarks.contains(files.constFirst())
                && (before.exists != now.exists || before.inode != now.inode || before.mode != now.mode)) {
                m_waiting.move(m_waiting.indexOf(uuid), m_waiting.size() - 1);
                m_timer->start(0);
                return;
            }
            m_final.insert(uuid, {files, marksOf(files)});
            if (lines().admit("final", lcDeviceManager()))
                qCCritical(lcDeviceManager).noquote()
                    << QStringLiteral("Cached device %1 cannot be loaded: its store file %2 cannot open (%3), "
                                      "which waiting does not mend. Mend the file or move it away (a directory or "
                                      "link where the file belongs, a damaged file): the device is tried again "
                                      "once the file changes. It stays registered meanwhile.")
                           .arg(describe(uuid, m_serials.value(uuid)), files.constFirst(),
                                StorageProvider::healingCause(code));
        }
        // Another device's store may open, for another cause: each is
        // tried in turn, and once all were, the round waits for the pause.
        m_waiting.move(m_waiting.indexOf(uuid), m_waiting.size() - 1);
        if (++m_failedInRow < tryable()) {
            m_timer->start(0);
            return;
        }
        m_failedInRow = 0;
        m_timer->start(int(DeviceManager::roomRetryInterval().count()));
        return;
    }
    m_failedInRow = 0;
    const QUuid uuid = device->uuid();
    m_waiting.removeOne(uuid);
    m_final.remove(uuid);
    QString serial = m_serials.take(uuid);
    if (serial.isEmpty())
        serial = device->identity().serial;
    if (lines().admit("loaded", lcDeviceManager()))
        qCInfo(lcDeviceManager).noquote()
            << QStringLiteral("Cached device %1 is loaded: its store opens again.").arg(describe(uuid, serial));
    // The registry holds its serial on from here: no path finds it free.
    m_loaded(device);
    if (!m_waiting.isEmpty())
        m_timer->start(0);
}
