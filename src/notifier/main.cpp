/*
 * Replaces a running notifier and then runs this one. main() first prepares TLS and monitoring,
 * asks an older instance to quit, and returns -1 if that one keeps answering; otherwise it runs
 * ZvxNotifier's event loop until it ends.
 */
#include "localsocketclient.h"
#include "monitoring.h"
#include "platform/tlsexit.h"
#include "singleapplication.h"
#include "systemhelper.h"
#include "zvxnotifier.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <memory>

Q_LOGGING_CATEGORY(lcZvxNotifierMain, "zvx.notifier")

namespace {

constexpr int kShutdownAttempts = 4;
constexpr int kPauseAfterRequestMs = 500;
constexpr int kProbeTimeoutMs = 1000;
constexpr int kSendTimeoutMs = 1000;

// Monitoring ends on every way out of main.
struct MonitoringSession
{
    MonitoringSession()
    {
        Monitoring::init(QLatin1String(ZvxNotifier::Name));
        Monitoring::setTag(QStringLiteral("machine.id"), SystemHelper::machineId());
    }
    ~MonitoringSession() { Monitoring::shutdown(); }
};

} // namespace

void sendShutdownRequest()
{
    sendLocalNotice(QLatin1String(ZvxNotifier::Name), ZVXNotice(ZVXNotice::REQUEST_SHUTDOWN), kSendTimeoutMs);
}

// The newest notifier wins: an older one still answering is asked to quit.
bool shutdownRunningInstance()
{
    int attemptsLeft = kShutdownAttempts;
    while (SingleApplication::isRunning(QLatin1String(ZvxNotifier::Name), kProbeTimeoutMs) && attemptsLeft > 0) {
        --attemptsLeft;
        sendShutdownRequest();
        QThread::msleep(kPauseAfterRequestMs);
    }
    if (attemptsLeft > 0)
        return true;
    // After a fourth request attemptsLeft is 0 whether or not the last probe still got an answer,
    // so only a new probe can tell.
    return !SingleApplication::isRunning(QLatin1String(ZvxNotifier::Name), kProbeTimeoutMs);
}

int main(int argc, char *argv[])
{
    // Before Qt loads its TLS backend.
    Platform::keepTlsStateAtExit();
    MonitoringSession monitoring;
    if (!shutdownRunningInstance()) {
        qCCritical(lcZvxNotifierMain) << "Tried to shutdown running instance of notifier - but failed";
        return -1;
    }
    int exitCode = 0;
    {
        ZvxNotifier notifier(argc, argv);
        exitCode = notifier.exec();
    }
    // ZvxNotifier created the application on the heap. It is deleted after the block above has
    // destroyed the notifier, so the notifier never outlives it.
    delete QCoreApplication::instance();
    return exitCode;
}
