/*
 * Cuts a device's byte stream into lines and emits a signal for each one that parses as a notice.
 * Incoming bytes collect in m_buffer, and an unfinished last line stays there until more arrive.
 * Receivers run inside the read loop and may destroy the reader or its device, so both are checked
 * after each signal sent from the loop.
 */
#include "noticereader.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QMetaMethod>

Q_LOGGING_CATEGORY(lcZvxNoticeReader, "zvx.localSocket.reader")

NoticeReader::NoticeReader(QIODevice *device, QObject *parent)
    : QObject(parent ? parent : device)
    , m_device(device)
{
    connect(device, &QIODevice::readyRead, this, &NoticeReader::readLines);
    // Bytes that arrived before the connection cause no new readyRead. The call is queued so that
    // the creator can connect to noticeReceived first.
    if (device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &NoticeReader::readLines, Qt::QueuedConnection);
}

bool NoticeReader::write(QIODevice *device, const ZVXNotice &notice)
{
    const QByteArray line = notice.toByteArray();
    return device && device->write(line) == line.size();
}

void NoticeReader::readLines()
{
    if (!m_device)
        return;
    m_buffer.append(m_device->readAll());
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n', start);
        if (end < 0)
            break;
        const qsizetype lineStart = start;
        start = end + 1;
        // This newline ends a line whose beginning was already dropped, so its tail is skipped and
        // normal reading resumes behind it.
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (end - lineStart > m_maxLineLength) {
            const QPointer<NoticeReader> guard(this);
            refuseLine(m_buffer.mid(lineStart, 64), end - lineStart);
            if (!guard || !m_device)
                return;
            continue;
        }
        const QByteArray line = m_buffer.mid(lineStart, end - lineStart);
        if (line.trimmed().isEmpty())
            continue;
        const ZVXNotice notice = ZVXNotice::fromByteArray(line);
        if (notice.type == ZVXNotice::INVALID) {
            const QPointer<NoticeReader> guard(this);
            refuseLine(line, line.size());
            if (!guard || !m_device)
                return;
            continue;
        }
        const QPointer<NoticeReader> alive(this);
        Q_EMIT noticeReceived(notice);
        // The buffer is left uncut here: the reader may be gone, and with a null m_device later
        // calls return at once.
        if (!alive || !m_device)
            return; // a receiver closed the link
    }
    m_buffer.remove(0, start);
    // No newline is in sight and the limit is passed. With a limit of 64, a chunk of 100 bytes is
    // reported with length 100 and dropped. The flag is set before refuseLine(), because a
    // listener may delete this object and no member may be touched afterwards.
    if (m_buffer.size() > m_maxLineLength) {
        const QByteArray head = m_buffer.left(64);
        const qsizetype length = m_buffer.size();
        m_buffer.clear();
        m_discarding = true;
        refuseLine(head, length);
    }
}

void NoticeReader::refuseLine(const QByteArray &line, qsizetype length)
{
    if (isSignalConnected(QMetaMethod::fromSignal(&NoticeReader::unreadableLine))) {
        Q_EMIT unreadableLine(line, length);
        return;
    }
    if (length > m_maxLineLength)
        qCWarning(lcZvxNoticeReader) << "Dropped a line longer than" << m_maxLineLength << "bytes";
    else
        qCWarning(lcZvxNoticeReader) << "Dropped a line that is not a notice," << length << "bytes";
}
