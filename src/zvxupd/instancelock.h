#pragma once

#include <QString>

// Keeps two updaters from running at once: an flock() on a file in the
// configuration directory. Only a live process can hold it, since the kernel
// lets go of it when its holder ends, however it ends; what a file left behind
// says about its holder (pid, host name) never keeps a later updater out.
class InstanceLock
{
public:
    enum class Result {
        Locked,
        HeldElsewhere, // a running process holds it
        Failed,        // the file cannot be opened or locked; see errorString()
    };

    explicit InstanceLock(const QString &path);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Never waits.
    Result tryLock();
    // Removes the file and lets go of the lock; also done on destruction.
    void unlock();
    QString errorString() const { return m_error; }

private:
    QString m_path;
    int m_fd = -1;
    QString m_error;
};
