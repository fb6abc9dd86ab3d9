/*
 * Allocates disk blocks to a file ahead of its writes through fallocate.
 */
#include "kvroom.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

int KvRoom::reserve(int fd, off_t bytes)
{
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, bytes) != 0) {
        // An interrupted call is repeated; ENOSYS becomes EOPNOTSUPP, so callers see one code for
        // unsupported.
        if (errno != EINTR)
            return errno == ENOSYS ? EOPNOTSUPP : errno;
    }
    return 0;
}

int KvRoom::reserve(const QByteArray &name, int flags, off_t bytes)
{
    const int fd = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    const int rc = reserve(fd, bytes);
    ::close(fd);
    return rc;
}
