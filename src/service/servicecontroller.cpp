#include "servicecontroller_p.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcZvxService, "zvx.service")

using namespace Platform;

std::atomic<ServiceWorker *> ServiceWorker::s_instance{nullptr};

ServiceWorker::ServiceWorker(const QString &serviceName, QObject *parent)
    : QObject(parent)
    , m_serviceName(serviceName)
{
    m_status.serviceType = ServiceWin32OwnProcess | ServiceInteractiveProcess;
    m_status.currentState = ServiceStopped;
    m_status.controlsAccepted = ServiceAcceptStop;
    s_instance.store(this);
    connect(this, &ServiceWorker::stopFinished, this, [this] { setServiceStatus(ServiceStopped); },
            Qt::DirectConnection);
}

ServiceWorker::~ServiceWorker()
{
    ServiceWorker *self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

ServiceWorker *ServiceWorker::instance()
{
    return s_instance.load();
}

void ServiceWorker::dispatch()
{
    if (startServiceCtrlDispatcher(m_serviceName, &ServiceWorker::serviceMain))
        return;
    const ServiceDword error = lastServiceError();
    if (error == ServiceErrorNotStartedByServiceManager) {
        // The application's start opens the log file: start and line run as
        // one call on the main thread, so the line always lands in the file.
        const char *where = Q_FUNC_INFO;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = QPointer<ServiceWorker>(this), where, name = m_serviceName] {
                if (!self)
                    return;
                Q_EMIT self->start();
                qCInfo(lcZvxService) << where << "Service: " << name << " starts in no service mode";
            },
            Qt::QueuedConnection);
        return;
    }
    // A process that runs but is never started would only hang in the
    // service manager's start: end it instead.
    qCCritical(lcZvxService).noquote() << "Service:" << m_serviceName
                                       << "cannot run under the service manager:"
                                       << serviceErrorText(error) << QStringLiteral("(error %1)").arg(error);
    Q_EMIT failed(error);
}

void ServiceWorker::serviceMain()
{
    ServiceWorker *worker = instance();
    if (!worker)
        return;
    const ServiceStatusHandle handle = registerServiceCtrlHandler(worker->m_serviceName, &ServiceWorker::handler);
    if (!handle)
        return;
    bool alreadyStopped = false;
    worker->registered(handle, &alreadyStopped);
    if (alreadyStopped)
        return;
    handler(StartRequest);
}

void ServiceWorker::registered(ServiceStatusHandle handle, bool *alreadyStopped)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = handle;
    // The program ended before the service manager got to start it: only
    // the stop is left to report, which ends the dispatcher.
    if (m_stopReported) {
        ServiceStatus status = m_status;
        status.currentState = ServiceStopped;
        Platform::setServiceStatus(m_handle, status);
        *alreadyStopped = true;
    }
}

void ServiceWorker::handler(ServiceDword control)
{
    ServiceWorker *worker = instance();
    if (!worker)
        return;
    switch (control) {
    case ServiceControlStop:
        qCInfo(lcZvxService) << Q_FUNC_INFO << "Service: " << worker->m_serviceName << " stoping ... ";
        worker->setServiceStatus(ServiceStopPending);
        Q_EMIT worker->stop();
        break;
    case StartRequest:
        qCInfo(lcZvxService) << Q_FUNC_INFO << "Service: " << worker->m_serviceName << " starting ...";
        worker->setServiceStatus(ServiceStartPending);
        Q_EMIT worker->start();
        worker->setServiceStatus(ServiceRunning);
        break;
    default:
        break;
    }
}

namespace {
// Order of the states in one run; the initial stopped state comes first.
int stageOf(ServiceDword state, bool started)
{
    switch (state) {
    case ServiceStartPending:
        return 1;
    case ServiceRunning:
        return 2;
    case ServiceStopPending:
        return 3;
    case ServiceStopped:
        return started ? 4 : 0;
    default:
        return 0;
    }
}
} // namespace

void ServiceWorker::setServiceStatus(ServiceDword state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The start request and the stop run on different threads: a late
    // "running" must not follow a stop, nor anything follow "stopped".
    if (m_stopReported || stageOf(state, true) < stageOf(m_status.currentState, false))
        return;
    m_status.currentState = state;
    if (state == ServiceStopped)
        m_stopReported = true;
    // Without a service manager the handle is null and nothing is reported.
    if (m_handle)
        Platform::setServiceStatus(m_handle, m_status);
}

void ServiceThread::run()
{
    if (ServiceWorker *worker = ServiceWorker::instance())
        worker->dispatch();
    exec();
}

ServiceController::ServiceController(const QString &serviceName, QObject *parent)
    : QObject(parent)
    , m_worker(new ServiceWorker(serviceName))
    , m_thread(new ServiceThread)
{
    m_thread->setObjectName(QStringLiteral("ServiceWorkerThread"));
    m_worker->moveToThread(m_thread);
    connect(m_worker, &ServiceWorker::stop, this, &ServiceController::stop);
    connect(m_worker, &ServiceWorker::start, this, &ServiceController::start);
    connect(m_worker, &ServiceWorker::failed, this, &ServiceController::failed);
}

ServiceController::~ServiceController()
{
    if (m_thread)
        stopService();
}

void ServiceController::startService()
{
    m_thread->start();
}

void ServiceController::stopService()
{
    if (!m_thread)
        return;
    Q_EMIT m_worker->stopFinished();
    // A finishing thread still deletes what was handed to deleteLater().
    if (m_thread->isRunning())
        m_worker->deleteLater();
    else
        delete m_worker;
    qCInfo(lcZvxService) << "Stopping service thread now.";
    // A quit before the thread reaches its event loop makes that loop return
    // at once.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
}
