#include "pavexpeer.h"
#include "pavexpeerworker.h"

#include <QThread>

#include <new>

class PavexPeerPrivate : public QObject
{
public:
    explicit PavexPeerPrivate(PavexPeer *q)
        : QObject(q)
        , q(q)
        , worker(new PavexPeerWorker)
        , thread(new QThread(this))
    {
        thread->setObjectName(QStringLiteral("Pavex"));
    }

    template<typename Call>
    void post(Call &&call)
    {
        QMetaObject::invokeMethod(worker, [w = worker, call = std::forward<Call>(call)]() { call(w); },
                                  Qt::QueuedConnection);
    }

    PavexPeer *q;
    PavexPeerWorker *worker;
    QThread *thread;
};

PavexPeer::PavexPeer(QObject *parent)
    : QObject(parent)
    , d(new PavexPeerPrivate(this))
{
    qRegisterMetaType<PavexInformation>("PavexInformation");
    d->worker->moveToThread(d->thread);
    connect(d->worker, &PavexPeerWorker::deviceDiscovered, this, &PavexPeer::deviceDiscovered, Qt::QueuedConnection);
    connect(d->worker, &PavexPeerWorker::getResponseReceived, this, &PavexPeer::getResponseReceived,
            Qt::QueuedConnection);
    connect(d->worker, &PavexPeerWorker::connected, this, &PavexPeer::connected, Qt::QueuedConnection);
    connect(d->worker, &PavexPeerWorker::connectionFailed, this, &PavexPeer::connectionFailed, Qt::QueuedConnection);
    connect(d->worker, &PavexPeerWorker::discoverySent, this, &PavexPeer::discoverySent, Qt::QueuedConnection);
    d->thread->start();
}

PavexPeer::~PavexPeer()
{
    d->worker->deleteLater();
    d->thread->exit(0);
    d->thread->wait();
}

void PavexPeer::start(quint16 requestPort, quint16 responsePort)
{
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
