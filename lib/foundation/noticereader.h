#pragma once

#include "zvxnotice.h"

#include <QObject>
#include <QPointer>

class QIODevice;

// Reads notices line by line from a socket. A notice that arrives in several
// chunks is delivered once its line is complete; a line that is not a notice
// is logged and dropped, and the link goes on.
class NoticeReader : public QObject
{
    Q_OBJECT
public:
    // A line longer than this is dropped unread.
    static constexpr qsizetype MaxLineLength = 1024 * 1024;

    explicit NoticeReader(QIODevice *device, QObject *parent = nullptr);

    // A link whose notices are known to be short drops longer lines sooner.
    void setMaxLineLength(qsizetype bytes) { m_maxLineLength = qBound<qsizetype>(64, bytes, MaxLineLength); }

    // Writes one notice in its line form; false when the device refused it.
    static bool write(QIODevice *device, const ZVXNotice &notice);

Q_SIGNALS:
    void noticeReceived(const ZVXNotice &notice);
    // A line that is not a notice, or one over the length limit (then only
    // its first bytes and its length). When something listens, the listener
    // logs it instead of the reader.
    void unreadableLine(const QByteArray &line, qsizetype length);

private:
    void readLines();
    void refuseLine(const QByteArray &line, qsizetype length);

    QPointer<QIODevice> m_device;
    QByteArray m_buffer;
    qsizetype m_maxLineLength = MaxLineLength;
    bool m_discarding = false;  // inside an overlong line, up to its end
};
