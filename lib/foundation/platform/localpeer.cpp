/*
 * Asks the kernel for the peer's credentials through SO_PEERCRED; *uid is written only on success,
 * so check the result first.
 */
#include "localpeer.h"

#include <sys/socket.h>

bool Platform::localPeerUser(qintptr descriptor, uint *uid)
{
    if (descriptor < 0)
        return false;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    *uid = uint(credentials.uid);
    return true;
}
