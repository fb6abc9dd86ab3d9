#include "framewriter.h"

#include "devicedatahelper.h"
#include "devicedatakeys.h"
#include "logger.h"
#include "nodecap.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFrameWriter, "zvx.device.frames")

namespace {

bool isMap(const QVariant &value)
{
    return DeviceDataHelper::isMap(value);
}

bool absent(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// DeviceDataHelper::mergeMaps, which merges a map value into the stored one.
QVariantMap mergedMaps(const QVariantMap &earlier, const QVariantMap &later, bool *exact)
{
    QVariantMap result = earlier;
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        const auto existing = result.find(it.key());
        if (existing == result.end()) {
            result.insert(it.key(), it.value());
        } else if (existing->metaType() == it.value().metaType() && isMap(it.value())) {
            *existing = mergedMaps(existing->toMap(), it.value().toMap(), exact);
        } else {
            // In order this map replaces; on the tree's own map it would merge.
            if (isMap(it.value()))
                *exact = false;
            *existing = it.value();
        }
    }
    return result;
}

QVariantMap mergedNode(const QVariantMap &earlier, const QVariantMap &later, bool meta, bool *exact);

QVariantMap mergedChildren(const QVariantMap &earlier, const QVariantMap &later, bool meta, bool *exact)
{
    QVariantMap result = earlier;
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        // The tree skips these entries.
        if (!isMap(it.value()))
            continue;
        const QVariantMap entry = it.value().toMap();
        if (meta && !NodeCap::isTypedEntry(entry))
            continue;
        const QVariant before = result.value(it.key());
        if (!isMap(before) || (meta && !NodeCap::isTypedEntry(before.toMap()))) {
            result.insert(it.key(), entry);
            continue;
        }
        if (meta
            && before.toMap().value(DeviceDataKeys::Type).toString() != entry.value(DeviceDataKeys::Type).toString()) {
            *exact = false;
            result.insert(it.key(), entry);
            continue;
        }
        result.insert(it.key(), mergedNode(before.toMap(), entry, meta, exact));
    }
    return result;
}

QVariantMap mergedNode(const QVariantMap &earlier, const QVariantMap &later, bool meta, bool *exact)
{
    QVariantMap result = earlier;
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        // Null content is not applied: the earlier value stays.
        if (absent(it.value()))
            continue;
        if (it.key() == DeviceDataKeys::Children) {
            if (!isMap(it.value()))
                continue;
            const QVariant before = result.value(it.key());
            result.insert(it.key(), mergedChildren(isMap(before) ? before.toMap() : QVariantMap(),
                                                   it.value().toMap(), meta, exact));
            continue;
        }
        const auto existing = result.find(it.key());
        if (existing == result.end() || absent(*existing)) {
            result.insert(it.key(), it.value());
        } else if (isMap(*existing) && isMap(it.value())) {
            *existing = mergedMaps(existing->toMap(), it.value().toMap(), exact);
        } else {
            if (isMap(it.value()))
                *exact = false;
            *existing = it.value();
        }
    }
    return result;
}

} // namespace

FrameWriter::FrameWriter(AbstractDevice *device, const QString &name, QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_name(name)
{
}

QVariantMap FrameWriter::merged(const QVariantMap &earlier, const QVariantMap &later, bool meta, bool *exact)
{
    QVariantMap result = earlier;
    for (auto it = later.cbegin(); it != later.cend(); ++it) {
        if (!isMap(it.value()))
            continue;
        const QVariant before = result.value(it.key());
        result.insert(it.key(), isMap(before) ? mergedNode(before.toMap(), it.value().toMap(), meta, exact)
                                              : it.value());
    }
    return result;
}

bool FrameWriter::write(const QVariantMap &meta, const QVariantMap &values, int frames)
{
    if (!m_device)
        return false;
    const State next{meta, values, frames};
    if (!m_inFlight) {
        send(next);
        return true;
    }
    if (m_waiting.isEmpty()) {
        m_waiting.append(next);
        return true;
    }
    State &last = m_waiting.last();
    bool exact = true;
    const QVariantMap mergedMeta = merged(last.meta, meta, true, &exact);
    const QVariantMap mergedValues = merged(last.values, values, false, &exact);
    if (!exact && m_waiting.size() < MaxWaitingStates) {
        m_waiting.append(next);
        return true;
    }
    if (!exact)
        ++m_inexact;
    last.meta = mergedMeta;
    last.values = mergedValues;
    last.frames += frames;
    ++m_merged;
    ++m_mergedSinceLine;
    return true;
}

void FrameWriter::send(const State &state)
{
    if (!m_device) {
        m_waiting.clear();
        return;
    }
    m_inFlight = true;
    const int frames = state.frames;
    m_device->writeFrame(state.meta, state.values, m_maxNodes, DefaultMaxTableRows, this,
                         [this, frames](int refusedNodes) { landed(frames, refusedNodes); });
}

void FrameWriter::landed(int frames, int refusedNodes)
{
    m_inFlight = false;
    if (refusedNodes > 0 && m_lines.admit("refused nodes", lcFrameWriter())) {
        qCWarning(lcFrameWriter).noquote()
            << QStringLiteral("%1: a frame would grow the device's tree past %2 nodes; %3 new nodes refused")
                   .arg(Logger::quoted(m_name))
                   .arg(m_maxNodes)
                   .arg(refusedNodes);
    }
    if (m_mergedSinceLine > 0 && m_lines.admit("merged frames", lcFrameWriter())) {
        qCInfo(lcFrameWriter).noquote()
            << QStringLiteral("%1: %2 frames replaced by later ones while the device was writing (%3 in all, %4 "
                              "merged inexactly)")
                   .arg(Logger::quoted(m_name))
                   .arg(m_mergedSinceLine)
                   .arg(m_merged)
                   .arg(m_inexact);
        m_mergedSinceLine = 0;
    }
    // The next write goes before the answer: a receiver that writes again
    // finds this one's successor in flight.
    if (!m_waiting.isEmpty())
        send(m_waiting.takeFirst());
    emit written(frames);
}
