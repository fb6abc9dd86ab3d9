#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// A field of /proc/<process>/status ("VmRSS" in kiB, "Threads"); -1 when
// it cannot be read. process is a pid or "self".
inline long procStatusField(const QString &process, const char *name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// A field of /proc/self/task/<thread>/io ("wchar": bytes handed to write
// calls) of the first thread of this process named threadName; -1 when there
// is none.
inline long long threadIoField(const QString &threadName, const char *name)
{
    QDir tasks(QStringLiteral("/proc/self/task"));
    const QByteArray prefix = QByteArray(name) + ':';
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || QString::fromUtf8(comm.readAll()).trimmed() != threadName)
            continue;
        QFile io(tasks.filePath(task + QStringLiteral("/io")));
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : io.readAll().split('\n')) {
            if (line.startsWith(prefix))
                return line.mid(prefix.size()).trimmed().toLongLong();
        }
    }
    return -1;
}
