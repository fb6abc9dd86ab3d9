/*
 * Gathers lines in one buffer until they form a complete frame, then checks the announced size and
 * parses the JSON. addLine() drives this: it appends, lets scanHeader() go on from where it
 * stopped, and returns nothing while the frame is open. Each outcome empties the buffer and resets
 * the header state, so the next line starts a new frame.
 */
#include "lumosoftframeparser.h"

#include <QJsonParseError>

#include <limits>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The digits as a number; -1 when it does not fit a signed 32-bit int.
qint64 sizeOf(const QByteArray &digits)
{
    // Leading zeros go but the last digit stays: "0012" becomes "12" and "000" becomes "0".
    qsizetype first = 0;
    while (first < digits.size() - 1 && digits.at(first) == '0')
        ++first;
    const QByteArray significant = digits.mid(first);
    // The largest 32-bit value, 2147483647, has ten digits.
    if (significant.size() > 10)
        return -1;
    bool ok = false;
    const qint64 value = significant.toLongLong(&ok);
    return ok && value <= std::numeric_limits<qint32>::max() ? value : -1;
}

} // namespace

LumoSoftFrameParser::LumoSoftFrameParser(qsizetype maximumBytes)
    : m_maximumBytes(maximumBytes)
{
}

QByteArray LumoSoftFrameParser::takeBuffer()
{
    QByteArray bytes;
    bytes.swap(m_buffer);
    m_header = Header::Pending;
    m_scanned = 0;
    m_jsonStart = 0;
    return bytes;
}

// "M;" one or more digits ";": decided once, since the buffer only grows
// until it is emptied.
void LumoSoftFrameParser::scanHeader()
{
    while (m_header == Header::Pending && m_scanned < m_buffer.size()) {
        const char c = m_buffer.at(m_scanned);
        if (m_scanned == 0) {
            if (c != 'M')
                m_header = Header::Invalid;
        } else if (m_scanned == 1) {
            if (c != ';')
                m_header = Header::Invalid;
        } else if (c == ';') {
            // A semicolon at index 2 means no digits; in "M;12;" it comes at index 4 and the JSON
            // starts at 5.
            if (m_scanned == 2) {
                m_header = Header::Invalid;
            } else {
                m_header = Header::Valid;
                m_jsonStart = m_scanned + 1;
            }
        } else if (!isDigit(c)) {
            m_header = Header::Invalid;
        }
        ++m_scanned;
    }
}

std::optional<LumoSoftFrameParser::Outcome> LumoSoftFrameParser::addLine(const QByteArray &line)
{
    const qsizetype nul = line.indexOf('\0');
    const QByteArray piece = nul < 0 ? line : line.left(nul);
    if (m_buffer.size() + piece.size() > m_maximumBytes) {
        Outcome overflow;
        overflow.kind = Outcome::Overflow;
        overflow.bytes = takeBuffer();
        return overflow;
    }
    m_buffer.append(piece);
    scanHeader();
    if (m_header != Header::Valid || !m_buffer.endsWith(";\n"))
        return std::nullopt;
    // For "M;2;{};\n" this is 8 - 2 - 4 = 2. In "M;2;\n" the last semicolon is the header's own,
    // which gives -1, and the frame stays open.
    const qsizetype jsonLength = m_buffer.size() - 2 - m_jsonStart;
    if (jsonLength < 1)
        return std::nullopt;

    Outcome outcome;
    outcome.announcedText = m_buffer.mid(2, m_jsonStart - 3);
    outcome.announced = sizeOf(outcome.announcedText);
    outcome.json = m_buffer.mid(m_jsonStart, jsonLength);
    // Comes after the reads above, as it resets m_jsonStart and empties the buffer.
    outcome.bytes = takeBuffer();
    // A size that did not fit is -1 and cannot match, as jsonLength is at least 1 here.
    if (outcome.announced != jsonLength) {
        outcome.kind = Outcome::SizeMismatch;
        return outcome;
    }
    QJsonParseError error;
    outcome.document = QJsonDocument::fromJson(outcome.json, &error);
    if (error.error != QJsonParseError::NoError) {
        outcome.kind = Outcome::JsonError;
        outcome.errorString = error.errorString();
        outcome.document = QJsonDocument();
    }
    return outcome;
}
