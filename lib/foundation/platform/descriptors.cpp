/*
 * Raises the process's limit of open files and counts the descriptors still free; -1 stands for no
 * limit or an unknown one.
 */
#include "descriptors.h"

#include <QByteArray>
#include <QtGlobal>

#include <dirent.h>
#include <sys/resource.h>

long Platform::raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            qWarning("Cannot raise the limit of open files to %llu", static_cast<unsigned long long>(limit.rlim_max));
        // Read again because a failed setrlimit leaves the wished-for value in the structure, not
        // the one in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

long Platform::freeDescriptors()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    // The names alone, without a stat of each; the descriptor of the read
    // itself is closed again and does not count.
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return -1;
    const QByteArray own = QByteArray::number(::dirfd(directory));
    long open = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.' && own != entry->d_name)
            ++open;
    }
    ::closedir(directory);
    // With a limit of 1024 and the entries 0, 1, 2 and the directory's own 3, open is 3 and the
    // result 1021.
    return static_cast<long>(limit.rlim_cur) - open;
}
