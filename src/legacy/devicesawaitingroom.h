#pragma once

#include "devicestorefolder.h"

#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>

class Device;
class RoomWait;

// Cached devices whose stores could not open at start: no room on the disk,
// no access to a file, a read-only file system. They stay registered: in the
// cache, counted, and their serials held by the registry, so that no path
// makes a second device for them. Each is asked for again like a new device,
// with its own uuid and stores: one at a time, each in turn, a round every
// DeviceManager::roomRetryInterval(), or sooner once the disk has more room;
// after one loads, the next at once. Only causes that go away are waited
// for: a device whose store failed for a cause that does not (a directory
// where its file belongs, a damaged file that cannot be set aside) is said
// once, and tried again only once one of its store's files has changed
// (mended, or moved away), which each round looks at without opening them.
// Lives on the registry thread.
class DevicesAwaitingRoom : public QObject
{
    Q_OBJECT
public:
    // Takes a device that loaded: it is the receiver's from then on.
    using Loaded = std::function<void(Device *)>;
    DevicesAwaitingRoom(Loaded loaded, QObject *parent);
    // Deletes an attempt under way, joining its worker.
    ~DevicesAwaitingRoom() override;

    // A cached device whose store could not open; serial: the one the
    // registry knows for it, when its own store cannot tell.
    void add(const QUuid &uuid, const QString &serial = QString());
    // The serial known for a device still waiting; empty when none is.
    QString serialOf(const QUuid &uuid) const { return m_serials.value(uuid); }
    // The devices still waiting, in the order they came.
    QList<QUuid> uuids() const { return m_waiting; }
    qsizetype size() const { return m_waiting.size(); }
    // Whether the device waits for its files to change, its store having
    // failed for a cause that waiting does not mend.
    bool waitsForItsFile(const QUuid &uuid) const { return m_final.contains(uuid); }
    // The attempts to load a device made so far.
    qsizetype attempts() const { return m_attempts; }

    // What a file is as lstat() shows it, to tell whether it changed.
    struct FileMark
    {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        quint32 mode = 0;
        qint64 size = 0;
        qint64 changedNs = 0;
        qint64 modifiedNs = 0;
        bool operator==(const FileMark &other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode && mode == other.mode
                && size == other.size && changedNs == other.changedNs && modifiedNs == other.modifiedNs;
        }
        bool operator!=(const FileMark &other) const { return !(*this == other); }
    };
    static FileMark markOf(const QString &file);

private:
    struct Final
    {
        QStringList files;
        QList<FileMark> marks;
    };
    static QList<FileMark> marksOf(const QStringList &files);
    void retry();
    void attemptEnded(Device *device, bool loaded, int code = 0, const QStringList &files = {});
    // The next device to try, null when none may open yet; *changed: a
    // final one whose file changed.
    QUuid next(bool *changed);
    qsizetype tryable() const { return m_waiting.size() - m_final.size(); }

    Loaded m_loaded;
    QList<QUuid> m_waiting;
    QHash<QUuid, QString> m_serials;
    // Those whose store failed for a cause that waiting does not mend.
    QHash<QUuid, Final> m_final;
    Device *m_attempt = nullptr;
    // The store files of the attempt under way as they were when it began:
    // a change while it ran (its answer comes later) may be the mend.
    QHash<QString, FileMark> m_attemptMarks;
    qsizetype m_attempts = 0;
    // Attempts that failed since the last pause or load.
    qsizetype m_failedInRow = 0;
    RoomWait *m_timer;
};
