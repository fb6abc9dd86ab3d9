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

    // Writes one notice in its line form; false when the device refused it.
    static bool write(QIODevice *device, const ZVXNotice &notice);

Q_SIGNALS:
    void noticeReceived(const ZVXNotice &notice);

private:
    void readLines();

    QPointer<QIODevice> m_device;
    QByteArray m_buffer;
    bool m_discarding = false;  // inside an overlong line, up to its end
};
