#include "kalvomodbuspropertyreader.h"

#include "propertyreaderworker.h"
#include "logger.h"

#include <QThread>

class KalvoModbusPropertyReaderPrivate : public QObject
{
public:
    explicit KalvoModbusPropertyReaderPrivate(KalvoModbusPropertyReader *q, const QVariantList &propertyList)
        : QObject(q)
        , thread(new QThread(this))
        , worker(new PropertyReaderWorker(propertyList))
    {
        thread->setObjectName(QStringLiteral("PropReader"));
        worker->moveToThread(thread);
        // Deleted in its own thread, after the thread's last event.
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(worker, &PropertyReaderWorker::deviceStateChanged, q, &KalvoModbusPropertyReader::deviceStateChanged);
        connect(worker, &PropertyReaderWorker::initialized, q, &KalvoModbusPropertyReader::propertiesFetched);
        connect(worker, &PropertyReaderWorker::updated, q,
                qOverload<const QVariantMap &, bool>(&KalvoModbusPropertyReader::updated));
        connect(worker, &PropertyReaderWorker::transactionReportAvailable, q,
                &KalvoModbusPropertyReader::transactionReportAvailable);
        connect(worker, &PropertyReaderWorker::configChanged, q, &KalvoModbusPropertyReader::configChanged);
        connect(worker, SIGNAL(error()), q, SIGNAL(error()));
        connect(worker, &PropertyReaderWorker::propertiesWritten, q, &KalvoModbusPropertyReader::propertiesWritten);
        thread->start(QThread::InheritPriority);
    }

    ~KalvoModbusPropertyReaderPrivate() override
    {
        // The worker may be blocked in an exchange with a silent device: the
        // interruption ends it within a fraction of a wait, so the join stays
        // short.
        worker->interrupt();
        thread->exit(0);
        thread->wait();
    }

    QThread *thread;
    PropertyReaderWorker *worker;
};

KalvoModbusPropertyReader::KalvoModbusPropertyReader(const QVariantList &propertyList, QObject *parent)
    : QObject(parent)
    , d(new KalvoModbusPropertyReaderPrivate(this, propertyList))
{
}

KalvoModbusPropertyReader::~KalvoModbusPropertyReader()
{
    delete d;
}

void KalvoModbusPropertyReader::initialize(const QString &sn, const QString &remoteAddress, quint16 port)
{
    emit deviceStateChanged(Types::Connecting);
    // A stop before this call holds until the worker has run it: a connection
    // it is still making for an earlier call is not used.
    const QString device = QStringLiteral("%1(%2)").arg(remoteAddress, Logger::quoted(sn));
    d->thread->setObjectName(QStringLiteral("ModbusThread - ") + device);
    PropertyReaderWorker *worker = d->worker;
    const QString workerName = QStringLiteral("ModbusWorker - ") + device;
    QMetaObject::invokeMethod(worker, [worker, workerName] { worker->setObjectName(workerName); },
                              Qt::QueuedConnection);
    setObjectName(QStringLiteral("ModbusReader - ") + device);
    QMetaObject::invokeMethod(d->worker, "initialize", Qt::QueuedConnection, Q_ARG(QString, sn),
                              Q_ARG(QString, remoteAddress), Q_ARG(ushort, port));
}

void KalvoModbusPropertyReader::setRequestTimeout(int ms)
{
    PropertyReaderWorker *worker = d->worker;
    QMetaObject::invokeMethod(worker, [worker, ms] { worker->setRequestTimeout(ms); }, Qt::QueuedConnection);
}

void KalvoModbusPropertyReader::setConfig(const QVariantMap &config)
{
    QMetaObject::invokeMethod(d->worker, "setConfig", Qt::QueuedConnection, Q_ARG(QVariantMap, config));
}

void KalvoModbusPropertyReader::writeTransaction(const QVariantMap &value)
{
    QMetaObject::invokeMethod(d->worker, "writeTransaction", Qt::QueuedConnection, Q_ARG(QVariantMap, value));
}

void KalvoModbusPropertyReader::readTransaction(const QVariantMap &value)
{
    QMetaObject::invokeMethod(d->worker, "readTransaction", Qt::QueuedConnection, Q_ARG(QVariantMap, value));
}

void KalvoModbusPropertyReader::stop()
{
    // Marked at once: a connection that the reader thread is about to make
    // for an earlier initialize() must not open after this stop.
    d->worker->requestStop();
    QMetaObject::invokeMethod(d->worker, "stop", Qt::QueuedConnection);
}
