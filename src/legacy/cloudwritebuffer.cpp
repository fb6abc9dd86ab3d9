/*
 * Releases device reads for writing, one at a time per serial, driven by calls alone. The receiver
 * of ready() reports each mutation with mutationSent(), then calls markDispatched(), and each
 * answer comes back through mutationFinished(), which releases the waiting read after the last
 * one.
 */
#include "cloudwritebuffer.h"
#include "logger.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxWriteBuffer, "zvx.LegacyCloudManager")

CloudWriteBuffer::CloudWriteBuffer(QObject *parent, qint64 timeout)
    : QObject(parent)
    , m_timeout(timeout)
{
}

void CloudWriteBuffer::push(DeviceRead read)
{
    const QString serial = serialOf(read);
    if (serial.isEmpty()) {
        qCWarning(lcZvxWriteBuffer).noquote()
            << QStringLiteral("Refusing a cloud write without serial [ref=%1, cId=%2]")
                   .arg(Logger::quoted(read.identity().referenceNumber), Logger::quoted(read.id()));
        Q_EMIT dropped(read);
        return;
    }
    Entry &entry = m_entries[serial];
    // A new entry starts dispatched with nothing outstanding, so a serial's first read goes out at
    // once. Without the flag, a write still sending its mutations could pass for finished whenever
    // the count touches 0.
    const bool idle = entry.dispatched && entry.outstanding->available() == 0;
    const QDateTime now = QDateTime::currentDateTime();
    // No timer runs: with the default 840000 ms, a write released at 12:00 is given up by the
    // first push after 12:14.
    const bool expired = entry.lastRelease.addMSecs(m_timeout) < now;

    if (expired)
        Q_EMIT timedOut(serial);
    if (idle || expired) {
        entry.dispatched = false;
        // Takes off what a given-up write left, so the new write counts from 0.
        entry.outstanding->acquire(entry.outstanding->available());
        entry.lastRelease = now;
        entry.pending.reset();
        ++entry.generation;
        Q_EMIT ready(read);
        return;
    }
    // With A being written and B waiting, pushing C stores C and then reports B as dropped.
    std::optional<DeviceRead> older = std::move(entry.pending);
    entry.pending = std::move(read);
    if (older)
        Q_EMIT dropped(*older);
}

bool CloudWriteBuffer::mutationSent(DeviceRead read)
{
    auto it = m_entries.find(serialOf(read));
    if (it == m_entries.end())
        return false;
    it->outstanding->release();
    return true;
}

void CloudWriteBuffer::markDispatched(DeviceRead read)
{
    auto it = m_entries.find(serialOf(read));
    if (it != m_entries.end())
        it->dispatched = true;
}

bool CloudWriteBuffer::mutationFinished(DeviceRead read)
{
    return mutationFinished(read, generation(read));
}

quint64 CloudWriteBuffer::generation(const DeviceRead &read) const
{
    const auto it = m_entries.constFind(serialOf(read));
    return it == m_entries.cend() ? 0 : it->generation;
}

bool CloudWriteBuffer::mutationFinished(DeviceRead read, quint64 generation)
{
    auto it = m_entries.find(serialOf(read));
    if (it == m_entries.end())
        return false;
    // If write 1 timed out and write 2 is running, a late answer carrying 1 must not lower the
    // count of write 2.
    if (generation != it->generation) {
        qCInfo(lcZvxWriteBuffer).noquote()
            << QStringLiteral("Answer to a given-up write ignored [sn=%1, generation=%2, current=%3]")
                   .arg(Logger::quoted(serialOf(read)))
                   .arg(generation)
                   .arg(it->generation);
        return false;
    }
    const bool lowered = it->outstanding->tryAcquire();
    // With two mutations sent, the first answer lowers 2 to 1 and the second reaches 0, which
    // releases the waiting read.
    if (it->dispatched && it->outstanding->available() == 0 && it->pending) {
        DeviceRead next = std::move(*it->pending);
        it->pending.reset();
        it->dispatched = false;
        it->lastRelease = QDateTime::currentDateTime();
        ++it->generation;
        // The receiver writes at once and may push again: no reference into
        // the map is used after this.
        Q_EMIT ready(next);
    }
    return lowered;
}
