#include "platform/tlsexit.h"

#include <QTest>

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Registered before OpenSSL's own handler, so it runs after it: OpenSSL
// refuses to start again once its clean-up has run.
void reportStateAtExit()
{
    ::_exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3);
}

// A child that uses OpenSSL as Qt's TLS backend does and exits normally;
// its exit code tells whether OpenSSL's state was still there at the end.
int childExitCode(bool keepState)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::atexit(reportStateAtExit);
        if (keepState)
            Platform::keepTlsStateAtExit();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest("zvx", 3, digest, &length, EVP_sha256(), nullptr);
        std::exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

class TestTlsExit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stateOutlivesExit_data();
    void stateOutlivesExit();
};

void TestTlsExit::stateOutlivesExit_data()
{
    QTest::addColumn<bool>("keepState");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("kept") << true << 0;
    // The exit-time clean-up that races with ending network threads.
    QTest::newRow("OpenSSL's default") << false << 3;
}

void TestTlsExit::stateOutlivesExit()
{
    QFETCH(bool, keepState);
    QFETCH(int, exitCode);
    QCOMPARE(childExitCode(keepState), exitCode);
}

QTEST_GUILESS_MAIN(TestTlsExit)
#include "tst_tlsexit.moc"
