#pragma once

#include "platform/servicemanager.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>

// The side that talks to the service manager. Its signals are emitted on the
// threads the service manager calls it on.
class ServiceWorker : public QObject
{
    Q_OBJECT
public:
    // Own start request of the program, beside the service manager's controls.
    static constexpr Platform::ServiceDword StartRequest = 256;

    explicit ServiceWorker(const QString &serviceName, QObject *parent = nullptr);
    ~ServiceWorker() override;

    // The one worker of the process, reached by the plain functions that the
    // service manager calls.
    static ServiceWorker *instance();

    // Blocks on the calling thread while the service runs.
    void dispatch();
    static void serviceMain();
    static void handler(Platform::ServiceDword control);
    void setServiceStatus(Platform::ServiceDword state);

Q_SIGNALS:
    void stop();
    void start();
    void stopFinished();
    // The service manager cannot be used: the error of the dispatcher.
    void failed(quint32 error);

private:
    void registered(Platform::ServiceStatusHandle handle, bool *alreadyStopped);

    Platform::ServiceStatus m_status;
    // Set on the service-main thread, read on the others; the stopped report
    // and the registration must not miss each other.
    std::mutex m_mutex;
    Platform::ServiceStatusHandle m_handle = nullptr;
    bool m_stopReported = false;
    const QString m_serviceName;

    static std::atomic<ServiceWorker *> s_instance;
};

// Runs the dispatcher, then an event loop that only waits for its quit.
class ServiceThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;

protected:
    void run() override;
};

// Owns the worker and its thread "ServiceWorkerThread" and relays the
// worker's requests to the main thread.
class ServiceController : public QObject
{
    Q_OBJECT
public:
    explicit ServiceController(const QString &serviceName, QObject *parent = nullptr);
    ~ServiceController() override;

    void startService();
    // Reports the stop to the service manager and ends the worker's thread.
    void stopService();

Q_SIGNALS:
    void start();
    void stop();
    void failed(quint32 error);

private:
    ServiceWorker *m_worker;
    ServiceThread *m_thread;
};
