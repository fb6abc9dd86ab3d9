#pragma once

#include <QByteArray>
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
