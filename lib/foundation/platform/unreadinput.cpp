#include "unreadinput.h"

#include <sys/ioctl.h>

qint64 Platform::unreadInput(qintptr descriptor)
{
    int unread = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), FIONREAD, &unread) != 0 || unread < 0)
        return 0;
    return unread;
}
