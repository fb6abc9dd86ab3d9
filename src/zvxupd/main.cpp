#include "zvxupd.h"

#include <QCoreApplication>

#include "platform/tlsexit.h"

#include <cstdio>
#include <stdexcept>

int main(int argc, char *argv[])
{
    // First OpenSSL call of the process, before Qt loads its TLS backend.
    Platform::keepTlsStateAtExit();

    QCoreApplication app(argc, argv);
    Zvxupd updater(&app);
    try {
        updater.init();
    } catch (const std::runtime_error &error) {
        // No configuration directory: nowhere to log or save an installer.
        std::fprintf(stderr, "%s\n", error.what());
        return Zvxupd::WriteFailed;
    }
    return updater.exec();
}
