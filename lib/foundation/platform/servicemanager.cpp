/*
 * Runs a service's main function under systemd and turns SIGTERM into a call of its control
 * handler. startServiceCtrlDispatcher() sets up the shared state and a pipe, starts the service
 * thread, then loops on the pipe; the signal handler, the service thread and setServiceStatus()
 * wake it with single bytes. The service first registers its handler, then passes the returned
 * handle to setServiceStatus(), which reports to systemd. The loop ends once ServiceStopped is
 * reported, or when the main function returns with no handler registered.
 */
#include "servicemanager.h"

#include <QLoggingCategory>

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPlatformService, "zvx.platform.service")

struct Platform::ServiceStatusHandleData
{
};

namespace {

using namespace Platform;

// Wake-up bytes on the dispatcher's pipe.
constexpr char kStopSignal = 's';
constexpr char kStateReported = 'r';
constexpr char kMainReturned = 'm';
constexpr char kStopped = 'x';

// Per thread, so a failure on the service thread does not show on the dispatcher's. A later
// success does not clear it: read it only after a call has failed.
thread_local ServiceDword t_lastError = 0;

// The one dispatcher of the process. The signal handler only reads the write
// end of the pipe; everything else is guarded by the mutex.
struct DispatcherState
{
    std::mutex mutex;
    bool active = false;
    QString serviceName;
    ServiceHandlerFunction handler = nullptr;
    // Like the service manager, stop controls go out only once the service
    // has reported a state that accepts them; until then a stop is pending.
    bool acceptsStop = false;
    ServiceStatusHandleData handle;
    std::atomic<int> wakeWrite{-1};
};

DispatcherState &dispatcher()
{
    static DispatcherState s;
    return s;
}

bool fail(ServiceDword error)
{
    t_lastError = error;
    return false;
}

// Does nothing while wakeWrite is -1, that is, while no dispatcher runs. A write interrupted by a
// signal is repeated, as a lost kStopped would leave the dispatcher waiting.
void wake(char what)
{
    const int fd = dispatcher().wakeWrite.load();
    if (fd < 0)
        return;
    ssize_t written;
    do {
        written = ::write(fd, &what, 1);
    } while (written < 0 && errno == EINTR);
}

// Async-signal-safe: one write to the pipe.
extern "C" void onStopSignal(int)
{
    // write() may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const int fd = dispatcher().wakeWrite.load();
    if (fd >= 0) {
        const char what = kStopSignal;
        [[maybe_unused]] ssize_t ignored = ::write(fd, &what, 1);
    }
    errno = saved;
}

// Checks that $NOTIFY_SOCKET names a datagram socket that accepts messages.
// systemd passes a path or an abstract name ("@...").
bool checkNotifySocket(const QByteArray &address)
{
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    // At least one zero byte must remain in sun_path: with the 108 bytes Linux has there, 107
    // characters pass and 108 do not.
    if ((!address.startsWith('/') && !address.startsWith('@'))
        || size_t(address.size()) >= sizeof sa.sun_path) {
        qCWarning(lcPlatformService) << "Malformed service manager socket address" << address;
        return fail(ServiceErrorInvalidParameter);
    }
    std::memcpy(sa.sun_path, address.constData(), size_t(address.size()));
    if (sa.sun_path[0] == '@')
        sa.sun_path[0] = '\0';
    // The length alone delimits an abstract name, so the zero padding must not be counted: "@abc"
    // becomes a zero byte and "abc", 4 bytes beyond the offset of sun_path.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(address.size()));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCWarning(lcPlatformService) << "Cannot create a socket:" << std::strerror(errno);
        return fail(ServiceErrorGeneralFailure);
    }
    // Connecting a datagram socket sends nothing; it only shows whether a receiver is there that
    // this process may reach.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), length) == 0;
    const int connectError = errno;
    ::close(fd);
    if (!connected) {
        qCWarning(lcPlatformService) << "Cannot reach the service manager at" << address << ":"
                                     << std::strerror(connectError);
        return fail(ServiceErrorGeneralFailure);
    }
    return true;
}

// Builds the sd_notify() text, one assignment per line. READY=1 is what a Type=notify unit waits
// for before it counts as started. An unknown state gives an empty text, and setServiceStatus()
// then sends nothing.
QByteArray notification(ServiceDword state, const QString &serviceName)
{
    const QByteArray name = serviceName.toUtf8();
    switch (state) {
    case ServiceStartPending:
        return "STATUS=Starting " + name;
    case ServiceRunning:
        return "READY=1\nSTATUS=Running " + name;
    case ServiceStopPending:
        return "STOPPING=1\nSTATUS=Stopping " + name;
    case ServiceStopped:
        return "STATUS=Stopped " + name;
    default:
        return {};
    }
}

} // namespace

bool Platform::startServiceCtrlDispatcher(const QString &serviceName, ServiceMainFunction serviceMain)
{
    DispatcherState &s = dispatcher();
    if (!serviceMain || serviceName.isEmpty())
        return fail(ServiceErrorInvalidParameter);

    const QByteArray notifySocket = qgetenv("NOTIFY_SOCKET");
    if (notifySocket.isEmpty())
        return fail(ServiceErrorNotStartedByServiceManager);

    int pipeFds[2];
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.active)
            return fail(ServiceErrorAlreadyRunning);
        if (!checkNotifySocket(notifySocket))
            return false;
        // Non-blocking, so that the signal handler cannot hang on a full pipe.
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            qCWarning(lcPlatformService) << "Cannot create the control pipe:" << std::strerror(errno);
            return fail(ServiceErrorGeneralFailure);
        }
        // Set before the service thread starts, since registerServiceCtrlHandler() refuses while
        // active is false. The pipe is likewise in place before SIGTERM is caught.
        s.active = true;
        s.serviceName = serviceName;
        s.handler = nullptr;
        s.acceptsStop = false;
        s.wakeWrite.store(pipeFds[1]);
    }

    struct sigaction stopAction;
    struct sigaction previousAction;
    std::memset(&stopAction, 0, sizeof stopAction);
    stopAction.sa_handler = onStopSignal;
    sigemptyset(&stopAction.sa_mask);
    stopAction.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &stopAction, &previousAction);

    // The service manager runs the service's main function on a thread of
    // its own and delivers controls on the dispatcher's thread.
    std::thread mainThread([serviceMain] {
        serviceMain();
        wake(kMainReturned);
    });

    bool result = true;
    bool stopPending = false;
    bool running = true;
    while (running) {
        pollfd pfd{pipeFds[0], POLLIN, 0};
        // A caught signal makes poll() fail with EINTR even with SA_RESTART; the next round finds
        // the byte it wrote.
        if (::poll(&pfd, 1, -1) < 0)
            continue;
        char bytes[64];
        const ssize_t count = ::read(pipeFds[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < count; ++i) {
            ServiceHandlerFunction handler;
            bool acceptsStop;
            {
                // Read anew for each byte: setServiceStatus() changes this state before it writes
                // its byte, so the byte's turn sees the change. The lock ends before handler()
                // runs, because the handler may call setServiceStatus(), which takes the same
                // mutex.
                std::lock_guard<std::mutex> lock(s.mutex);
                handler = s.handler;
                acceptsStop = s.acceptsStop;
            }
            switch (bytes[i]) {
            case kStopSignal:
                stopPending = true;
                break;
            case kStateReported:
                break;
            case kMainReturned:
                // With a handler registered, the return of the main function does not end the
                // loop: the service may go on in other threads until it reports ServiceStopped.
                if (!handler) {
                    // Nothing could ever start or stop the service.
                    result = fail(ServiceErrorNotStarted);
                    running = false;
                }
                break;
            case kStopped:
                running = false;
                break;
            }
            // SIGTERM during start-up, for example, finds acceptsStop false and only sets
            // stopPending. When the service then reports ServiceRunning with ServiceAcceptStop,
            // the kStateReported byte leads here and the stop goes out. Clearing stopPending keeps
            // later bytes from repeating the call.
            if (running && stopPending && handler && acceptsStop) {
                stopPending = false;
                handler(ServiceControlStop);
            }
        }
    }

    // Joined before the pipe closes, as the service thread still writes kMainReturned to it.
    // Reporting ServiceStopped is therefore not enough for a return: the main function must end
    // too.
    mainThread.join();
    ::sigaction(SIGTERM, &previousAction, nullptr);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.wakeWrite.store(-1);
        s.active = false;
        s.handler = nullptr;
        s.serviceName.clear();
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return result;
}

Platform::ServiceDword Platform::lastServiceError()
{
    return t_lastError;
}

QString Platform::serviceErrorText(ServiceDword error)
{
    switch (error) {
    case ServiceErrorGeneralFailure:
        return QStringLiteral("the service manager cannot be reached");
    case ServiceErrorInvalidParameter:
        return QStringLiteral("invalid service manager address or arguments");
    case ServiceErrorAlreadyRunning:
        return QStringLiteral("a service dispatcher already runs in this process");
    case ServiceErrorNoSuchService:
        return QStringLiteral("no service of that name is dispatched");
    case ServiceErrorNotStartedByServiceManager:
        return QStringLiteral("the process was not started by the service manager");
    case ServiceErrorNotStarted:
        return QStringLiteral("the service ended without registering its control handler");
    default:
        return QStringLiteral("error %1").arg(error);
    }
}

Platform::ServiceStatusHandle Platform::registerServiceCtrlHandler(const QString &serviceName,
                                                                   ServiceHandlerFunction handler)
{
    DispatcherState &s = dispatcher();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.active || s.serviceName != serviceName) {
            t_lastError = ServiceErrorNoSuchService;
            return nullptr;
        }
        if (!handler) {
            t_lastError = ServiceErrorInvalidParameter;
            return nullptr;
        }
        s.handler = handler;
    }
    return &s.handle;
}

bool Platform::setServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status)
{
    DispatcherState &s = dispatcher();
    QString serviceName;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!handle || handle != &s.handle || !s.active)
            return fail(ServiceErrorNoSuchService);
        serviceName = s.serviceName;
        // A stopped service takes no more stops, whatever controlsAccepted says.
        s.acceptsStop = (status.controlsAccepted & ServiceAcceptStop)
                        && status.currentState != ServiceStopped;
    }
    const QByteArray message = notification(status.currentState, serviceName);
    bool sent = true;
    if (!message.isEmpty()) {
        // The 0 keeps $NOTIFY_SOCKET in the environment for later reports. A positive result means
        // sent, 0 that the variable is not set, and a negative one is a negated errno value.
        const int rc = sd_notify(0, message.constData());
        if (rc <= 0) {
            qCWarning(lcPlatformService) << "Cannot report the service state" << status.currentState
                                         << ":" << (rc < 0 ? std::strerror(-rc) : "no service manager");
            sent = fail(ServiceErrorGeneralFailure);
        }
    }
    // Delivers a stop that arrived before the service accepted it.
    wake(status.currentState == ServiceStopped ? kStopped : kStateReported);
    // False tells only of the message to systemd: the dispatcher has been woken either way, so a
    // failed report of ServiceStopped still ends its loop.
    return sent;
}
