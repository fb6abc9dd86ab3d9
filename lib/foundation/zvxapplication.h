#pragma once

#include "zvxversion.h"

#include "singleapplication.h"

class ZvxApplicationPrivate;

// The application base of every program: single instance, identity, log
// file and filter, proxy, and quitting the event loop on a console close.
class ZvxApplication : public SingleApplication
{
    Q_OBJECT
public:
    // application: the program's Qt application object, used, never deleted.
    ZvxApplication(QObject *application, const QString &name, QObject *parent = nullptr);
    ~ZvxApplication() override;

    int exec();

    // The version in quotes, as the programs have always reported it.
    static constexpr const char *ApplicationVersion = "\"" ZVX_VERSION "\"";
    // The log filter rules every program starts with; rules given at run time
    // come after them, so they change only what they name.
    static constexpr const char *BaseLogFilterRules = "*.debug=false\n*.info=true";
    // Exit code of a program whose configuration directory cannot be made
    // (EX_CANTCREAT).
    static constexpr int NoConfigurationDirectory = 73;

public Q_SLOTS:
    // Configuration directory, identity, logger, log filter and proxy, once,
    // on the main thread. False when the configuration directory cannot be
    // made: the reason is on standard error (there is no log without the
    // directory) and the event loop ends with NoConfigurationDirectory, so
    // that the service manager starts the program again; the caller does
    // nothing further.
    virtual bool init();
    // Runs when the Qt application is about to quit.
    virtual void onAboutToQuit();

protected:
    QObject *application() const;

private:
    void applyProxySettings();

    ZvxApplicationPrivate *d;
};
