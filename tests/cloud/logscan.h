#pragma once

#include <QLoggingCategory>
#include <QMutex>
#include <QStringList>

// Collects every log line of the test program, debug included, so a test
// can prove that no secret reaches a log at any level.
class LogScan
{
public:
    LogScan()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        s_instance = this;
        m_previous = qInstallMessageHandler(&LogScan::handler);
    }
    ~LogScan()
    {
        qInstallMessageHandler(m_previous);
        s_instance = nullptr;
    }

    // The lines that contain any of the secrets (empty secrets ignored).
    QStringList linesContaining(const QStringList &secrets) const
    {
        QMutexLocker lock(&m_mutex);
        QStringList found;
        for (const QString &line : m_lines) {
            for (const QString &secret : secrets) {
                if (!secret.isEmpty() && line.contains(secret)) {
                    found << line.left(200);
                    break;
                }
            }
        }
        return found;
    }
    int lineCount() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines.size();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (LogScan *self = s_instance) {
            QMutexLocker lock(&self->m_mutex);
            self->m_lines << message;
        }
        if (type != QtDebugMsg && s_instance && s_instance->m_previous)
            s_instance->m_previous(type, context, message);
    }

    static inline LogScan *s_instance = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};
