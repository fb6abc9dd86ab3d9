/*
 * Keeps a bound socket pair for each usable network interface and sends protocol requests through
 * all of them. A periodic check compares the interfaces with the existing devices, adds, rebinds
 * or removes them, and reports whether any is left. Requests made while stopped are held by id and
 * sent when a check finds a connection. Incoming datagrams are sorted by kind, parsed and emitted;
 * the sender of a discovery answer is remembered to vouch for later get answers.
 */
#include "pavexpeerworker.h"
#include "pavexlogging.h"
#include "pavexpeerworker_p.h"

#include "systemhelper.h"

#include <QSet>

namespace {
// Between starts, a change of interfaces or addresses can go unnoticed for up to this long, 30
// seconds.
constexpr int InterfaceCheckIntervalMs = 30000;

// Qt's plain comparison tells the dual-stack wildcard from the IPv4 one, so both are tested.
bool isAnyAddress(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::Any) || address == QHostAddress(QHostAddress::AnyIPv4);
}
} // namespace

PavexPeerWorkerPrivate::PavexPeerWorkerPrivate(PavexPeerWorker *q)
    : QObject(q)
    , q(q)
{
}

// Returns true only when sockets were newly bound or rebound. False can also mean that the
// existing device was left as it was.
bool PavexPeerWorkerPrivate::initNetworkDevice(const QNetworkAddressEntry &entry, const QString &hardwareAddress,
                                               quint16 requestPort, quint16 responsePort)
{
    if (PavexNetworkDevice *device = networkDevices.value(hardwareAddress)) {
        const QHostAddress old = device->entry().ip();
        // A device on the any-address receives for every address of the host, so a changed
        // interface address doesn't matter to it.
        if (isAnyAddress(old) || old == entry.ip())
            return false;
        qCInfo(lcPavex) << "Rebind because of ip change from " << old << " to " << entry.ip();
        return device->rebind(entry, requestPort, responsePort);
    }
    qCInfo(lcPavex) << "Initialize Network Device on" << hardwareAddress;
    auto *device = new PavexNetworkDevice(entry, q);
    // The device enters the map only once both sockets are bound; deleting it here also closes the
    // one that may have succeeded.
    if (!device->bind(requestPort, responsePort)) {
        delete device;
        return false;
    }
    connect(device, &PavexNetworkDevice::response, this, &PavexPeerWorkerPrivate::processResponse);
    networkDevices.insert(hardwareAddress, device);
    return true;
}

void PavexPeerWorkerPrivate::broadcast(const QByteArray &data)
{
    for (PavexNetworkDevice *device : std::as_const(networkDevices))
        device->broadcast(data);
}

void PavexPeerWorkerPrivate::clearNetworkDevices()
{
    // The map still holds the deleted pointers after this, so it has to be cleared before anything
    // broadcasts again.
    qDeleteAll(networkDevices);
    networkDevices.clear();
}

void PavexPeerWorkerPrivate::checkForInterfaces()
{
    const auto pairs = NetworkHelper::enabledAddressEntries(addressState, interfaceFilter);
    // Groups the addresses by hardware address, as one interface can appear in several pairs.
    QHash<QString, QSet<QHostAddress>> addressesOf;
    for (const auto &pair : pairs)
        addressesOf[pair.second].insert(pair.first.ip());

    bool anyAddressRemoved = false;
    for (auto it = networkDevices.begin(); it != networkDevices.end();) {
        if (addressesOf.contains(it.key())) {
            ++it;
            continue;
        }
        qCDebug(lcPavex) << "Removed interface " << it.key();
        // The address must be read before the device is deleted. Erasing returns the next
        // iterator, which is why the loop header doesn't advance it.
        anyAddressRemoved = anyAddressRemoved || isAnyAddress(it.value()->entry().ip());
        delete it.value();
        it = networkDevices.erase(it);
    }

    // Broadcasts reach only sockets bound to the any-address. When the
    // interface that had them goes, the first usable one takes them over;
    // should that bind fail, it gets its own address again below.
    if ((networkDevices.isEmpty() || anyAddressRemoved) && !pairs.isEmpty()) {
        // Taking the device out makes initNetworkDevice() create a new one rather than rebind. If
        // that bind fails, the key is free and the loop below can set up the interface's own
        // address. With no device under the key, take() gives null, which delete accepts.
        delete networkDevices.take(pairs.first().second);
        QNetworkAddressEntry any;
        any.setIp(QHostAddress(QHostAddress::AnyIPv4));
        any.setBroadcast(QHostAddress(QHostAddress::Broadcast));
        initNetworkDevice(any, pairs.first().second, requestPort, responsePort);
    }

    for (const auto &pair : pairs) {
        // An interface with several addresses stays on the one it is bound to.
        const PavexNetworkDevice *device = networkDevices.value(pair.second);
        if (device && device->isBound() && addressesOf.value(pair.second).contains(device->entry().ip()))
            continue;
        // A device on the any-address gets here too, as that address is in no interface's set;
        // initNetworkDevice() then leaves it alone.
        initNetworkDevice(pair.first, pair.second, requestPort, responsePort);
    }

    // One of the two signals follows every check, not just a change, so receivers must expect
    // repeats.
    if (networkDevices.isEmpty())
        Q_EMIT q->connectionFailed();
    else
        Q_EMIT q->connected();
}

void PavexPeerWorkerPrivate::processResponse(const PavexNetworkDevice::PavexInfo &response)
{
    switch (PavexProtocol::answerKind(response.datagram)) {
    case PavexProtocol::AnswerKind::Discovery:
        parseDiscoveryResponse(response);
        break;
    case PavexProtocol::AnswerKind::Get:
        parseGetResponse(response);
        break;
    case PavexProtocol::AnswerKind::Ignored:
        break;
    }
}

void PavexPeerWorkerPrivate::parseDiscoveryResponse(const PavexNetworkDevice::PavexInfo &response)
{
    if (const auto info = PavexProtocol::parseDiscoveryResponse(response.sender, response.datagram)) {
        // Bounded: forged answers with ever new hardware addresses.
        if (discoverySenders.size() >= 4096)
            discoverySenders.clear();
        // Upper case matches the lookup in parseGetResponse(). After the map was cleared, a device
        // has to answer a discovery again before it can vouch for a get answer without an address.
        discoverySenders.insert(info->hardwareAddress.toUpper(), response.sender);
        Q_EMIT q->deviceDiscovered(*info);
    }
}

void PavexPeerWorkerPrivate::parseGetResponse(const PavexNetworkDevice::PavexInfo &response)
{
    // The layout is a letter, a blank and 17 characters of hardware address: in "g
    // 00:11:22:33:44:55" the first 19 bytes hold it all. A shorter datagram yields a shorter text,
    // which normally finds no sender, so a null address is passed on.
    const QString hardwareAddress = QString::fromLatin1(response.datagram.left(19).right(17)).toUpper();
    if (const auto info = PavexProtocol::parseGetResponse(response.sender, response.datagram,
                                                          discoverySenders.value(hardwareAddress)))
        Q_EMIT q->getResponseReceived(*info);
}

QString PavexPeerWorkerPrivate::formatProperties(const StringMap &properties) const
{
    return PavexProtocol::formatProperties(properties);
}

// Logs the reason for a refusal. Empty properties pass, which is how get() has just the address
// checked.
bool PavexPeerWorkerPrivate::checkRequest(const QString &hardwareAddress, const StringMap &properties) const
{
    QString reason;
    if (!PavexProtocol::isSendableHardwareAddress(hardwareAddress))
        reason = QStringLiteral("invalid hardware address");
    else if (PavexProtocol::isSendableProperties(properties, &reason))
        return true;
    qCWarning(lcPavex) << "Refusing pavex request for" << hardwareAddress << ":" << reason;
    return false;
}

PavexPeerWorker::PavexPeerWorker(QObject *parent)
    : QObject(parent)
    , d(new PavexPeerWorkerPrivate(this))
{
    qRegisterMetaType<StringMap>("StringMap");
    qRegisterMetaType<StringFilter>("StringFilter");
    qRegisterMetaType<PavexInformation>("PavexInformation");
    // Each successful check thereby flushes the held requests. The direct connection sends them
    // before the emitting check returns.
    connect(this, &PavexPeerWorker::connected, this, &PavexPeerWorker::executeDelayedWrites, Qt::DirectConnection);
}

PavexPeerWorker::~PavexPeerWorker()
{
    d->clearNetworkDevices();
}

// Running means that the check timer is active. It says nothing about whether an interface is
// bound.
bool PavexPeerWorker::isRunning() const
{
    return d->recheckTimer && d->recheckTimer->isActive();
}

void PavexPeerWorker::sendRequest(const QString &requestId, const QString &text)
{
    if (isRunning()) {
        // The signal precedes the broadcast, so the request is recorded before any answer to it
        // can be.
        if (requestId == QLatin1String("discover"))
            Q_EMIT discoverySent();
        d->broadcast(text.toUtf8());
        return;
    }
    // One text is held per id, and a newer one replaces it: ten discoveries while stopped go out
    // as one.
    m_writeQueue.insert(requestId, text);
    qCDebug(lcPavex).noquote() << QStringLiteral("queue pavex write request for requestId: %1").arg(requestId);
}

void PavexPeerWorker::start(quint16 requestPort, quint16 responsePort)
{
    if (isRunning()) {
        qCWarning(lcPavex) << "PavexPeer seems to be running already.";
        return;
    }
    // The check below binds with these ports, so they are stored first.
    d->requestPort = requestPort;
    d->responsePort = responsePort;
    // The timer is created once and reused after a stop, so its timeout stays connected a single
    // time.
    if (!d->recheckTimer) {
        d->recheckTimer = new QTimer(this);
        connect(d->recheckTimer, &QTimer::timeout, d, &PavexPeerWorkerPrivate::checkForInterfaces);
    }
    // The first check runs before the timer starts, so isRunning() is still false while its
    // signals are handled.
    d->checkForInterfaces();
    d->recheckTimer->start(InterfaceCheckIntervalMs);
}

void PavexPeerWorker::stop()
{
    // Held requests and remembered discovery senders survive a stop; only the timer and the
    // sockets go.
    if (d->recheckTimer)
        d->recheckTimer->stop();
    d->clearNetworkDevices();
}

void PavexPeerWorker::discover()
{
    sendRequest(QStringLiteral("discover"), PavexProtocol::discoveryRequest(SystemHelper::userIdentity()));
}

void PavexPeerWorker::get(const QString &hardwareAddress)
{
    // Unlike the writes, a get is dropped while stopped instead of being held.
    if (!isRunning() || !d->checkRequest(hardwareAddress, {}))
        return;
    d->broadcast(PavexProtocol::getRequest(hardwareAddress).toUtf8());
}

void PavexPeerWorker::put(const QString &hardwareAddress, const QString &key, const QString &value)
{
    put(hardwareAddress, StringMap{{key, value}});
}

void PavexPeerWorker::put(const QString &hardwareAddress, const StringMap &properties)
{
    if (d->checkRequest(hardwareAddress, properties))
        sendRequest(hardwareAddress, PavexProtocol::putRequest(hardwareAddress, properties));
}

void PavexPeerWorker::apply(const QString &hardwareAddress, const QString &key, const QString &value)
{
    apply(hardwareAddress, StringMap{{key, value}});
}

void PavexPeerWorker::apply(const QString &hardwareAddress, const StringMap &properties)
{
    if (d->checkRequest(hardwareAddress, properties))
        sendRequest(hardwareAddress, PavexProtocol::applyRequest(hardwareAddress, properties));
}

void PavexPeerWorker::setNetworkAddressState(const QString &address, bool enable)
{
    // Takes effect at the next interface check; nothing is rebound here.
    d->addressState.insert(address, enable);
}

void PavexPeerWorker::setInterfaceFilter(const StringFilter &interfaceSettings)
{
    d->interfaceFilter = interfaceSettings;
    // start() refuses while running, so the stop must come first. The restart rebuilds all devices
    // under the new filter at once instead of at the next check.
    if (isRunning()) {
        stop();
        start(d->requestPort, d->responsePort);
    }
}

void PavexPeerWorker::executeDelayedWrites()
{
    // The queue is emptied before sending, so a request added meanwhile waits for the next flush
    // instead of changing the map under the loop.
    const auto queue = std::exchange(m_writeQueue, {});
    for (auto it = queue.constBegin(); it != queue.constEnd(); ++it) {
        if (it.key() == QLatin1String("discover"))
            Q_EMIT discoverySent();
        // Sent directly, because during start() the worker doesn't count as running yet and
        // sendRequest() would queue the text again.
        d->broadcast(it.value().toUtf8());
    }
}
