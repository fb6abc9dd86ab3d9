/*
 * Runs the program directly or under the service manager, as exec() decides from the command line.
 * Both ways take the application through the same cycle: create, run the event loop, destroy. The
 * subclass's start() is called from inside that loop, whose result becomes the exit code; if
 * creation is refused, the result is -1.
 */
#include "servicebase.h"
#include "servicebase_p.h"
#include "servicecontroller_p.h"

#include "platform/consolecontrol.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

namespace {
const QString kNoServiceSwitch = QStringLiteral("-noservice");
// Exit code when the service manager cannot be used.
constexpr int kServiceManagerFailure = 1;
} // namespace

ServiceBasePrivate::ServiceBasePrivate(int argc, char **argv, const QString &serviceName, ServiceBase *q)
    : QObject(q)
    , argc(argc)
    , argv(argv)
    , serviceName(serviceName)
    , q_ptr(q)
{
}

int ServiceBasePrivate::runDirect()
{
    ServiceBase *q = q_ptr;
    if (!q->createApplication())
        return -1;
    // A console process: SIGTERM quits it like a console close.
    Platform::setServiceMode(false);
    // The zero delay leaves start() to the running event loop, where a quit() it makes takes
    // effect.
    QTimer::singleShot(0, q, &ServiceBase::start);
    const int result = q->execApplication();
    q->destroyApplication();
    return result;
}

int ServiceBasePrivate::runService()
{
    ServiceBase *q = q_ptr;
    if (!q->createApplication())
        return -1;
    auto *controller = new ServiceController(serviceName);
    connect(controller, &ServiceController::stop, q, [q] { q->stop(); });
    connect(controller, &ServiceController::start, q, [q] { q->start(); });
    connect(controller, &ServiceController::failed, q,
            [] { QCoreApplication::exit(kServiceManagerFailure); });
    // Requests from the service manager's threads wait in the main thread's queue until the event
    // loop below handles them.
    controller->startService();
    const int result = q->execApplication();
    controller->stopService();
    // Deleted before the application, so no relayed start or stop can reach a destroyed one.
    delete controller;
    q->destroyApplication();
    return result;
}

ServiceBase::ServiceBase(int argc, char **argv, const QString &serviceName, QObject *parent)
    : QObject(parent)
    , d(new ServiceBasePrivate(argc, argv, serviceName, this))
{
}

// The private object is a child of the shell, so QObject's destructor deletes it.
ServiceBase::~ServiceBase() = default;

int ServiceBase::exec()
{
    QStringList arguments;
    for (int i = 0; i < d->argc; ++i)
        arguments << QString::fromUtf8(d->argv[i]);
    if (arguments.contains(kNoServiceSwitch))
        return d->runDirect();
    return d->runService();
}

QString ServiceBase::serviceName() const
{
    return d->serviceName;
}

int &ServiceBase::argc() const
{
    // Refers to the shell's own copy, which the application may change while it lives.
    return d->argc;
}

char **ServiceBase::argv() const
{
    return d->argv;
}
