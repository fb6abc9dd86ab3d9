#include "zvxupd.h"

#include <QCoreApplication>

#include <openssl/crypto.h>

#include <cstdio>
#include <stdexcept>

int main(int argc, char *argv[])
{
    // First OpenSSL call of the process, before Qt loads its TLS backend:
    // OpenSSL's clean-up at exit frees its shared state while the network
    // thread that just ended may still be freeing its own per-thread part
    // (QThread::wait() returns before the thread's last destructors have
    // run), which aborts with a double free. The process ends anyway, so
    // the system takes that memory back.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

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
