#include "zvxupd.h"

#include <QCoreApplication>

#include "platform/tlsexit.h"

int main(int argc, char *argv[])
{
    // First OpenSSL call of the process, before Qt loads its TLS backend.
    Platform::keepTlsStateAtExit();

    QCoreApplication app(argc, argv);
    Zvxupd updater(&app);
    // No configuration directory: nowhere to log or save an installer (the
    // reason is on standard error).
    if (!updater.init())
        return Zvxupd::WriteFailed;
    return updater.exec();
}
