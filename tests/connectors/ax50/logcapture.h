/*
 * Keeps log lines in one list that tests can search, guarded by a mutex because messages may come
 * from any thread. install() comes first and only once: a second call would make the handler its
 * own predecessor and recurse without end.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the log lines of this process as "<category>: <text>", whatever
// their level, and passes them on.
namespace LogCapture {

inline QStringList &lines()
{
    static QStringList all;
    return all;
}
inline QMutex &mutex()
{
    static QMutex m;
    return m;
}
inline QtMessageHandler &previous()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}
inline void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&mutex());
        lines() << QString::fromLatin1(context.category ? context.category : "default") + QStringLiteral(": ") + text;
    }
    // Called after the lock is released: the mutex is not recursive, so a message logged from
    // there would deadlock.
    if (previous())
        previous()(type, context, text);
}
inline void install()
{
    previous() = qInstallMessageHandler(handler);
}
inline void clear()
{
    QMutexLocker lock(&mutex());
    lines().clear();
}
inline int count(const QString &part, const QString &alsoContaining = QString())
{
    QMutexLocker lock(&mutex());
    int n = 0;
    for (const QString &line : std::as_const(lines()))
        n += line.contains(part) && line.contains(alsoContaining) ? 1 : 0;
    return n;
}

} // namespace LogCapture
