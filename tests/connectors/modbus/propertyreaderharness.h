#pragma once

#include "propertyreaderworker.h"

#include <QCoreApplication>
#include <QMutex>
#include <QStringList>
#include <QThread>

// A property configuration giving each named property its update interval.
inline QVariantMap intervalConfig(const QVariantMap &byName)
{
    QVariantMap children;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        children.insert(it.key(), QVariantMap{{"config", QVariantMap{{"interval", it.value()}}}});
    return QVariantMap{{"properties", QVariantMap{{"children", children}}}};
}

// Records what the property reader logs, from every thread.
class LogCapture
{
public:
    static void install()
    {
        previous() = qInstallMessageHandler(&LogCapture::handle);
    }
    static void clear()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
    }
    static bool contains(const QString &fragment)
    {
        QMutexLocker lock(&mutex());
        for (const QString &line : std::as_const(lines())) {
            if (line.contains(fragment))
                return true;
        }
        return false;
    }
    static int count(const QString &fragment)
    {
        QMutexLocker lock(&mutex());
        int n = 0;
        for (const QString &line : std::as_const(lines()))
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, "zvxcon.propertyReader") == 0) {
            QMutexLocker lock(&mutex());
            lines().append(message);
            return;
        }
        if (type >= QtWarningMsg && previous())
            previous()(type, context, message);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// A worker in a reader thread of its own, with an injected clock, update
// cycles run only on request, and what it emits collected in the test's thread.
class WorkerHarness : public QObject
{
public:
    static constexpr int RequestTimeoutMs = 1000;

    explicit WorkerHarness(const QVariantList &cached = {}, const QVariantMap &config = {})
    {
        m_base = QDateTime::currentDateTime();
        worker = new PropertyReaderWorker(cached);
        worker->setObjectName(QStringLiteral("ModbusWorker - test"));
        worker->setClock([this] {
            QMutexLocker lock(&m_clockMutex);
            return m_base.addMSecs(m_offsetMs);
        });
        worker->setCycleInterval(24 * 3600 * 1000);
        // The simulator thread answers at once, but under load it may wait for
        // a core longer than a short wait; a request only the test silences
        // costs this wait times its retries.
        worker->setRequestTimeout(RequestTimeoutMs);
        if (!config.isEmpty())
            worker->setConfig(config);
        connect(worker, &PropertyReaderWorker::deviceStateChanged, this,
                [this](Types::DeviceConnectionState state) { states.append(state); });
        connect(worker, &PropertyReaderWorker::initialized, this,
                [this](const QVariantMap &meta, const QVariantMap &value) { initialized.append({meta, value}); });
        connect(worker, &PropertyReaderWorker::updated, this,
                [this](const QVariantMap &value, bool flush) { updated.append({value, flush}); });
        connect(worker, &PropertyReaderWorker::transactionReportAvailable, this,
                [this](const QVariantMap &report) { reports.append(report); });
        connect(worker, &PropertyReaderWorker::error, this, [this] { ++errors; });
        worker->moveToThread(&m_thread);
        m_thread.start();
    }
    ~WorkerHarness() override
    {
        // A worker caught in a device exchange (or a loop of them) ends it.
        worker->interrupt();
        QMetaObject::invokeMethod(worker, [this] { delete worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    void initialize(const QString &serial, quint16 port)
    {
        QMetaObject::invokeMethod(worker, "initialize", Qt::QueuedConnection, Q_ARG(QString, serial),
                                  Q_ARG(QString, QStringLiteral("127.0.0.1")), Q_ARG(ushort, port));
    }
    // Waits until the worker has handled everything queued so far.
    void settle()
    {
        QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }
    // One update cycle, run in the reader thread; its signals are delivered on return.
    void cycle()
    {
        QMetaObject::invokeMethod(worker, "updateProperties", Qt::BlockingQueuedConnection);
        QCoreApplication::processEvents();
    }
    void readTransaction(const QVariantMap &tree)
    {
        QMetaObject::invokeMethod(worker, "readTransaction", Qt::BlockingQueuedConnection, Q_ARG(QVariantMap, tree));
    }
    QVariantList propertyList()
    {
        QVariantList list;
        QMetaObject::invokeMethod(worker, [&] { list = worker->propertyList(); }, Qt::BlockingQueuedConnection);
        return list;
    }
    void advance(qint64 ms)
    {
        QMutexLocker lock(&m_clockMutex);
        m_offsetMs += ms;
    }
    Types::DeviceConnectionState lastState() const
    {
        return states.isEmpty() ? Types::Connecting : states.last();
    }

    struct Update
    {
        QVariantMap values;
        bool flush;
    };

    PropertyReaderWorker *worker = nullptr;
    QList<Types::DeviceConnectionState> states;
    QList<QPair<QVariantMap, QVariantMap>> initialized;
    QList<Update> updated;
    QList<QVariantMap> reports;
    int errors = 0;

private:
    QThread m_thread;
    QMutex m_clockMutex;
    QDateTime m_base;
    qint64 m_offsetMs = 0;
};
