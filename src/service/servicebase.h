#pragma once

#include "singleapplication.h"

#include <QDebug>
#include <QObject>
#include <QString>

class ServiceBasePrivate;

// The shell around a program's application object: runs it directly in the
// calling thread ("-noservice") or under the service manager, which starts
// and stops it through start() and stop() on the main thread. exec()'s
// result is the process exit code.
class ServiceBase : public QObject
{
    Q_OBJECT
public:
    ServiceBase(int argc, char **argv, const QString &serviceName, QObject *parent = nullptr);
    ~ServiceBase() override;

    int exec();

    QString serviceName() const;

protected:
    // The application object keeps a reference to the argument count (as
    // QCoreApplication does): it lives as long as the shell.
    int &argc() const;
    char **argv() const;

    // Creates the application object; false when it must not run.
    virtual bool createApplication() = 0;
    // Runs its event loop and returns the result.
    virtual int execApplication() = 0;
    virtual void destroyApplication() = 0;

public Q_SLOTS:
    virtual void start() = 0;
    virtual void stop() = 0;

private:
    friend class ServiceBasePrivate;
    ServiceBasePrivate *d;
};

// Binds the shell to an application class constructed from (int &argc,
// char **argv) that runs its event loop through exec(). Only one instance of
// a service runs: a second one does not create its application at all.
template <typename Application>
class Service : public ServiceBase
{
public:
    using ServiceBase::ServiceBase;
    ~Service() override { destroyApplication(); }

    Application *application() const { return m_application; }

    static constexpr int RunningCheckTimeoutMs = 1000;

protected:
    bool createApplication() override
    {
        if (SingleApplication::isRunning(serviceName(), RunningCheckTimeoutMs)) {
            qWarning().noquote() << QStringLiteral("%1 is running already (its local socket answers); this one ends.")
                                        .arg(serviceName());
            return false;
        }
        m_application = new Application(argc(), argv());
        return true;
    }
    int execApplication() override { return m_application->exec(); }
    void destroyApplication() override
    {
        delete m_application;
        m_application = nullptr;
    }

private:
    Application *m_application = nullptr;
};
