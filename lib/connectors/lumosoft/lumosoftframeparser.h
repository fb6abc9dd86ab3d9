#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <optional>

// Assembles frames of the form "M;<size>;<json>;\n" from the lines of one
// client. A frame ends at the first line that ends in ";\n" after which the
// whole buffer has that form; the size is the JSON text's length in bytes.
// Each line is looked at once, so a long multi-line frame costs linear time.
class LumoSoftFrameParser
{
public:
    static constexpr qsizetype defaultMaximumBytes = 1024 * 1024;

    struct Outcome
    {
        enum Kind {
            Frame, // document holds the parsed JSON
            SizeMismatch, // announced and actual size differ
            JsonError, // errorString says why
            Overflow, // the buffer would outgrow the maximum
        };
        Kind kind = Frame;
        QByteArray bytes; // the whole frame, or what was dropped
        QByteArray json;
        QByteArray announcedText; // the size digits as received
        qint64 announced = -1; // -1 when it does not fit a 32-bit int
        QJsonDocument document;
        QString errorString;
    };

    explicit LumoSoftFrameParser(qsizetype maximumBytes = defaultMaximumBytes);

    // One line as QIODevice::readLine gives it (up to and including "\n", or
    // a piece without it). Bytes from the first NUL of the line on are not
    // taken. An outcome when the buffer formed a frame or overflowed; the
    // buffer is empty afterwards.
    std::optional<Outcome> addLine(const QByteArray &line);

    bool isEmpty() const { return m_buffer.isEmpty(); }
    qsizetype size() const { return m_buffer.size(); }
    qsizetype maximumBytes() const { return m_maximumBytes; }
    // Empties the buffer and returns what it held.
    QByteArray takeBuffer();

private:
    enum class Header { Pending, Valid, Invalid };
    void scanHeader();

    QByteArray m_buffer;
    qsizetype m_maximumBytes;
    Header m_header = Header::Pending;
    qsizetype m_scanned = 0; // bytes of the header looked at so far
    qsizetype m_jsonStart = 0; // valid once m_header is Valid
};
