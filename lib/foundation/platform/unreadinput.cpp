/*
 * Asks the Linux kernel how many bytes wait in a socket's receive or send queue, through ioctl()
 * calls that move no data.
 */
#include "unreadinput.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

qint64 Platform::unreadInput(qintptr descriptor)
{
    int unread = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &unread) != 0 || unread < 0)
        return 0;
    return unread;
}

qint64 Platform::unsentOutput(qintptr descriptor)
{
    int unsent = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), SIOCOUTQ, &unsent) != 0 || unsent < 0)
        return -1;
    return unsent;
}
