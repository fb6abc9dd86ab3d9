#pragma once

#include "deviceread.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSemaphore>

#include <memory>
#include <optional>

// Keeps the cloud writes of each device in order: per serial one read is
// written at a time and at most one waits; a newer read replaces the waiting
// one. A write whose answers never all arrive is given up after the time-out.
// A read without serial cannot be kept apart from other devices' reads and
// is refused (reported as dropped).
class CloudWriteBuffer : public QObject
{
    Q_OBJECT
public:
    explicit CloudWriteBuffer(QObject *parent = nullptr, qint64 timeout = 840000);

    void push(DeviceRead read);
    // Before each mutation of a write; false when the serial is unknown.
    bool mutationSent(DeviceRead read);
    // After a write has sent all its mutations.
    void markDispatched(DeviceRead read);
    // For each mutation answer; true when an outstanding mutation was counted off.
    bool mutationFinished(DeviceRead read);
    // The same for an answer to a write of the given generation: an answer
    // to a write that was given up meanwhile changes nothing.
    bool mutationFinished(DeviceRead read, quint64 generation);
    // The generation of the serial's current write (0 before the first);
    // a reply handler keeps it with the mutation it answers.
    quint64 generation(const DeviceRead &read) const;

Q_SIGNALS:
    void timedOut(QString serial);
    void ready(DeviceRead data);
    void dropped(DeviceRead data);

private:
    struct Entry
    {
        // Counted only, never waited on.
        std::shared_ptr<QSemaphore> outstanding = std::make_shared<QSemaphore>(0);
        bool dispatched = true;
        std::optional<DeviceRead> pending;
        QDateTime lastRelease = QDateTime::currentDateTime();
        // Counts releases, so late answers can be told from current ones.
        quint64 generation = 0;
    };

    static QString serialOf(const DeviceRead &read) { return read.identity().serial; }

    qint64 m_timeout;
    QMap<QString, Entry> m_entries;
};
