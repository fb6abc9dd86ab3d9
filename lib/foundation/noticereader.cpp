#include "noticereader.h"

#include <QIODevice>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcZvxNoticeReader, "zvx.localSocket.reader")

NoticeReader::NoticeReader(QIODevice *device, QObject *parent)
    : QObject(parent ? parent : device)
    , m_device(device)
{
    connect(device, &QIODevice::readyRead, this, &NoticeReader::readLines);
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
        const QByteArray line = m_buffer.mid(start, end - start);
        start = end + 1;
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (line.trimmed().isEmpty())
            continue;
        const ZVXNotice notice = ZVXNotice::fromByteArray(line);
        if (notice.type == ZVXNotice::INVALID) {
            qCWarning(lcZvxNoticeReader) << "Dropped a line that is not a notice," << line.size() << "bytes";
            continue;
        }
        const QPointer<NoticeReader> alive(this);
        Q_EMIT noticeReceived(notice);
        if (!alive || !m_device)
            return; // a receiver closed the link
    }
    m_buffer.remove(0, start);
    if (m_buffer.size() > MaxLineLength) {
        qCWarning(lcZvxNoticeReader) << "Dropped a line longer than" << MaxLineLength << "bytes";
        m_buffer.clear();
        m_discarding = true;
    }
}
