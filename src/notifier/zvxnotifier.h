#pragma once

#include "zvxapplication.h"

class ZvxNotifierPrivate;

// The notifier's application object: once the event loop runs it sets up
// the translations, the tray and the link to the connector, and it starts
// the browser sign-in.
class ZvxNotifier : public ZvxApplication
{
    Q_OBJECT
public:
    // Creates the GUI application for the arguments unless one exists (it is
    // then left to the caller to delete it after this object); parses the
    // command line (an unknown option ends the process with exit code 1).
    ZvxNotifier(int &argc, char **argv);
    ~ZvxNotifier() override;

    static constexpr const char *Name = "ZorvexNotifier";

private:
    ZvxNotifierPrivate *d;
    friend class ZvxNotifierPrivate;
};
