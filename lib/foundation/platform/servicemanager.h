#pragma once

#include <QString>

#include <cstdint>

// The service manager as the connector's service shell expects it: a
// dispatcher that blocks while the service runs, a control handler for the
// stop request and status reports. Here the service manager is systemd with a
// unit of Type=notify: states go to $NOTIFY_SOCKET through sd_notify and
// SIGTERM is the stop control.
namespace Platform {

using ServiceDword = std::uint32_t;

// Service states, as reported through setServiceStatus().
enum : ServiceDword {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
};

// Controls delivered to the handler.
enum : ServiceDword {
    ServiceControlStop = 1,
};

// Service type and accepted controls of the status record.
enum : ServiceDword {
    ServiceAcceptStop = 0x1,
    ServiceWin32OwnProcess = 0x10,
    ServiceInteractiveProcess = 0x100,
};

// Error codes of lastServiceError().
enum : ServiceDword {
    ServiceErrorGeneralFailure = 31,      // the service manager cannot be reached
    ServiceErrorInvalidParameter = 87,    // malformed $NOTIFY_SOCKET or missing function
    ServiceErrorAlreadyRunning = 1056,    // a dispatcher already runs in this process
    ServiceErrorNoSuchService = 1060,     // no dispatcher runs for that service name
    ServiceErrorNotStartedByServiceManager = 1063, // no $NOTIFY_SOCKET
    ServiceErrorNotStarted = 1066,        // service main ended without a control handler
};

struct ServiceStatus
{
    ServiceDword serviceType = 0;
    ServiceDword currentState = ServiceStopped;
    ServiceDword controlsAccepted = 0;
    ServiceDword win32ExitCode = 0;
    ServiceDword serviceSpecificExitCode = 0;
    ServiceDword checkPoint = 0;
    ServiceDword waitHint = 0;
};

struct ServiceStatusHandleData;
using ServiceStatusHandle = ServiceStatusHandleData *;
using ServiceMainFunction = void (*)();
using ServiceHandlerFunction = void (*)(ServiceDword control);

// Connects the process to the service manager and runs serviceMain on a
// thread of its own. Blocks, delivering stop controls to the registered
// handler on the calling thread (once a reported state accepts them; an
// earlier stop waits), until ServiceStopped is reported; then
// returns true. Returns false at once, with lastServiceError() set, when the
// process was not started by the service manager or cannot reach it.
bool startServiceCtrlDispatcher(const QString &serviceName, ServiceMainFunction serviceMain);

// The error of the last failed call on this thread.
ServiceDword lastServiceError();
QString serviceErrorText(ServiceDword error);

// Registers the control handler of the service run by the dispatcher. Null
// (with lastServiceError() set) when no dispatcher runs for that name.
ServiceStatusHandle registerServiceCtrlHandler(const QString &serviceName,
                                               ServiceHandlerFunction handler);

// Reports a state to the service manager; false when the handle is null or
// stale or the report could not be sent. Reporting ServiceStopped ends the
// dispatcher.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus &status);

} // namespace Platform
