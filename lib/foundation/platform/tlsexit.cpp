#include "tlsexit.h"

#include <openssl/crypto.h>

void Platform::keepTlsStateAtExit()
{
    // Only the first initialisation of the process decides this.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
