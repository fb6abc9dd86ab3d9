/*
 * Connects the application's main thread with a worker that does the network traffic in its own
 * thread. Calls travel to the worker as queued events. Its answers go the other way through a
 * mutex-protected inbox, which merges them per device and hands them over in batches that are then
 * emitted as signals. The inbox's scheduled flag ties both sides together: while entries wait, one
 * delivery is pending. Destruction ends the thread before the inbox goes.
 */
#include "pavexpeer.h"
#include "pavexlogging.h"
#include "pavexpeer_p.h"
#include "pavexpeerworker.h"

#include <QPointer>
#include <QThread>

#include <limits>

// The worker gets no parent, since Qt refuses to move an object with a parent to another thread.
PavexPeerPrivate::PavexPeerPrivate(PavexPeer *q)
    : QObject(q)
    , q(q)
    , worker(new PavexPeerWorker)
    , thread(new QThread(this))
{
    thread->setObjectName(QStringLiteral("Pavex"));
}

void PavexPeerPrivate::schedule(bool needed)
{
    // This object lives in the peer's thread, so the queued call crosses from the worker's thread
    // to there.
    if (needed)
        QMetaObject::invokeMethod(this, &PavexPeerPrivate::deliver, Qt::QueuedConnection);
}

void PavexPeerPrivate::deliver()
{
    bool more = false;
    // Seventy waiting entries take three turns: 32, 32 and 6.
    const QList<PavexPeerInbox::Entry> batch = inbox.take(&more);
    // The rest after whatever else waits for the main thread.
    schedule(more);
    // A handler may delete the peer, and this object with it as its child. The batch and this
    // pointer are locals, so the loop can still check and leave without touching members.
    const QPointer<PavexPeer> alive(q);
    for (const PavexPeerInbox::Entry &entry : batch) {
        if (!alive)
            return;
        switch (entry.kind) {
        case PavexPeerInbox::Kind::Discovery:
            Q_EMIT q->deviceDiscovered(entry.information);
            if (entry.repeats > 0 && alive)
                Q_EMIT q->discoveryRepeated(entry.information, entry.repeats);
            break;
        case PavexPeerInbox::Kind::Get:
            Q_EMIT q->getResponseReceived(entry.information);
            break;
        case PavexPeerInbox::Kind::DiscoverySent:
            // One entry stands for repeats + 1 requests, hence the <=: with repeats at 2 the
            // signal goes out three times.
            for (int i = 0; i <= entry.repeats && alive; ++i)
                Q_EMIT q->discoverySent();
            break;
        }
    }
}

// The leading letter keeps a device's discovery and get answers apart in the shared index; upper
// case makes differently written addresses one device.
bool PavexPeerInbox::addDiscovery(const PavexInformation &information)
{
    return add(Kind::Discovery, QLatin1Char('d') + information.hardwareAddress.toUpper(), information);
}

bool PavexPeerInbox::addGet(const PavexInformation &information)
{
    // Two devices behind one hardware address keep a record each.
    return add(Kind::Get, QLatin1Char('g') + information.hardwareAddress.toUpper() + QLatin1Char('\t') + information.sn,
               information);
}

bool PavexPeerInbox::addDiscoverySent()
{
    QMutexLocker lock(&m_mutex);
    // Forgetting the places leaves the waiting entries alone, but the next answer of a device gets
    // a new entry behind this request instead of changing the old one.
    m_placeOf.clear();
    // Requests with no stored answer between them share one entry, so repeated discoveries don't
    // lengthen the queue. That entry still waits, so its delivery is already scheduled.
    if (!m_entries.empty() && m_entries.rbegin()->second.kind == Kind::DiscoverySent) {
        ++m_entries.rbegin()->second.repeats;
        return false;
    }
    m_entries.emplace(m_next++, Entry{Kind::DiscoverySent, {}, {}, 0});
    return scheduleLocked();
}

bool PavexPeerInbox::add(Kind kind, const QString &key, const PavexInformation &information)
{
    qint64 refused = 0;
    int held = 0;
    {
        QMutexLocker lock(&m_mutex);
        const auto place = m_placeOf.find(key);
        if (place != m_placeOf.end()) {
            // Taking the node out and giving it a new key moves the entry to the end without
            // copying it. With devices A at 0 and B at 1, another answer from A moves it to 2, and
            // B is delivered first.
            auto node = m_entries.extract(place.value());
            Entry &entry = node.mapped();
            if (kind == Kind::Discovery) {
                entry.information = information;
                if (entry.repeats < std::numeric_limits<int>::max())
                    ++entry.repeats;
            } else {
                entry.information.merge(information);
            }
            node.key() = m_next++;
            // The index must follow the new key, or the next answer of this device would look for
            // a node that is gone.
            place.value() = node.key();
            m_entries.insert(std::move(node));
            return false; // a delivery is scheduled while anything waits
        }
        // The limit counts discovery and get entries together, so a device with both waiting uses
        // two places. It only stops new keys; answers for known ones were merged above.
        if (m_answers < MaxWaiting) {
            m_placeOf.insert(key, m_next);
            m_entries.emplace(m_next++, Entry{kind, key, information, 0});
            ++m_answers;
            return scheduleLocked();
        }
        // The numbers are copied so that the log line is written after the lock is released and
        // doesn't hold up the main thread.
        refused = ++m_refused;
        held = m_answers;
    }
    if (m_lines.admit("refused answer", lcPavex()))
        qCWarning(lcPavex).noquote() << QStringLiteral("%1 Pavex answers of different devices wait for "
                                                       "handling; one more refused (%2 refused so far)")
                                            .arg(held)
                                            .arg(refused);
    return false;
}

// Needs m_mutex held. Only the caller that turns the flag on gets true and must queue the
// delivery.
bool PavexPeerInbox::scheduleLocked()
{
    if (m_scheduled)
        return false;
    m_scheduled = true;
    return true;
}

QList<PavexPeerInbox::Entry> PavexPeerInbox::take(bool *more)
{
    QList<Entry> batch;
    QMutexLocker lock(&m_mutex);
    batch.reserve(qMin<qsizetype>(BatchSize, qsizetype(m_entries.size())));
    while (!m_entries.empty() && batch.size() < BatchSize) {
        auto first = m_entries.begin();
        Entry &entry = first->second;
        if (entry.kind != Kind::DiscoverySent) {
            const auto place = m_placeOf.constFind(entry.key);
            // The index may already point to a newer entry of the same device. With an answer at
            // 5, a discovery request at 6 and another answer at 7, taking 5 must leave the place 7
            // in the index.
            if (place != m_placeOf.constEnd() && place.value() == first->first)
                m_placeOf.erase(place);
            --m_answers;
        }
        // The entry is moved from only now, since its key was needed for the lookup above.
        batch.append(std::move(entry));
        m_entries.erase(first);
    }
    *more = !m_entries.empty();
    // While entries remain the flag stays set, so the worker schedules nothing and deliver() must
    // queue the next turn itself.
    m_scheduled = *more;
    return batch;
}

int PavexPeerInbox::waiting() const
{
    QMutexLocker lock(&m_mutex);
    return m_answers;
}

qint64 PavexPeerInbox::refused() const
{
    QMutexLocker lock(&m_mutex);
    return m_refused;
}

PavexPeer::PavexPeer(QObject *parent)
    : QObject(parent)
    , d(new PavexPeerPrivate(this))
{
    qRegisterMetaType<PavexInformation>("PavexInformation");
    d->worker->moveToThread(d->thread);
    // Answers and the requests they belong to go into the inbox on the
    // worker's thread, in the order they happened there.
    PavexPeerPrivate *p = d;
    // A direct connection runs the lambda on the emitting worker's thread. A queued one would post
    // an event per datagram and bypass the merging.
    connect(d->worker, &PavexPeerWorker::deviceDiscovered, d->worker,
            [p](const PavexInformation &information) { p->schedule(p->inbox.addDiscovery(information)); },
            Qt::DirectConnection);
    connect(d->worker, &PavexPeerWorker::getResponseReceived, d->worker,
            [p](const PavexInformation &information) { p->schedule(p->inbox.addGet(information)); },
            Qt::DirectConnection);
    connect(d->worker, &PavexPeerWorker::discoverySent, d->worker,
            [p] { p->schedule(p->inbox.addDiscoverySent()); }, Qt::DirectConnection);
    connect(d->worker, &PavexPeerWorker::connected, this, &PavexPeer::connected, Qt::QueuedConnection);
    connect(d->worker, &PavexPeerWorker::connectionFailed, this, &PavexPeer::connectionFailed, Qt::QueuedConnection);
    d->thread->start();
}

PavexPeer::~PavexPeer()
{
    // Qt carries out deferred deletions when a thread finishes, so the worker is destroyed in its
    // own thread. Waiting for that end keeps the worker from reaching the inbox while it is being
    // destroyed.
    d->worker->deleteLater();
    d->thread->exit(0);
    d->thread->wait();
}

void PavexPeer::start(quint16 requestPort, quint16 responsePort)
{
    // The lambda holds copies of the arguments, because it runs after this call has returned. The
    // other forwarding calls below do the same.
    d->post([=](PavexPeerWorker *w) { w->start(requestPort, responsePort); });
}

void PavexPeer::stop()
{
    d->post([](PavexPeerWorker *w) { w->stop(); });
}

void PavexPeer::discover()
{
    d->post([](PavexPeerWorker *w) { w->discover(); });
}

void PavexPeer::get(const QString &hardwareAddress)
{
    d->post([=](PavexPeerWorker *w) { w->get(hardwareAddress); });
}

void PavexPeer::put(const QString &hardwareAddress, const QString &key, const QString &value)
{
    d->post([=](PavexPeerWorker *w) { w->put(hardwareAddress, key, value); });
}

void PavexPeer::put(const QString &hardwareAddress, const StringMap &properties)
{
    d->post([=](PavexPeerWorker *w) { w->put(hardwareAddress, properties); });
}

void PavexPeer::apply(const QString &hardwareAddress, const QString &key, const QString &value)
{
    d->post([=](PavexPeerWorker *w) { w->apply(hardwareAddress, key, value); });
}

void PavexPeer::apply(const QString &hardwareAddress, const StringMap &properties)
{
    d->post([=](PavexPeerWorker *w) { w->apply(hardwareAddress, properties); });
}

void PavexPeer::setNetworkAddressState(const QString &address, bool enable)
{
    d->post([=](PavexPeerWorker *w) { w->setNetworkAddressState(address, enable); });
}

void PavexPeer::setInterfaceFilter(const StringFilter &interfaceSettings)
{
    d->post([=](PavexPeerWorker *w) { w->setInterfaceFilter(interfaceSettings); });
}
