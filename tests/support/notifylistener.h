#pragma once

#include "testprocess.h"

#include <QByteArray>
#include <QString>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The service manager's end of systemd's notification protocol: a datagram
// socket at a path that the program under test finds in $NOTIFY_SOCKET.
class NotifyListener
{
public:
    explicit NotifyListener(const QString &path) : m_path(path.toUtf8())
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        if (m_fd < 0 || size_t(m_path.size()) >= sizeof sa.sun_path)
            return;
        std::memcpy(sa.sun_path, m_path.constData(), size_t(m_path.size()));
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~NotifyListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_bound)
            ::unlink(m_path.constData());
    }
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    bool isBound() const { return m_bound; }
    QByteArray path() const { return m_path; }

    // The next message, or empty when none arrives within the time (by
    // default one generous for a program that is starting).
    QByteArray next(int timeoutMs = TestProcess::WaitMs)
    {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return {};
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

private:
    QByteArray m_path;
    int m_fd = -1;
    bool m_bound = false;
};
