#pragma once

#include <QByteArray>

// Compressed answers for the peers of the tests: text that gzip shrinks by
// a chosen ratio, and its gzip form as a server sends it with
// "Content-Encoding: gzip".
namespace GzipSample {

// size bytes of text (letters, digits, '+', '/' and spaces: safe inside a
// JSON string or an XML comment) that gzip compresses about ratio to one.
QByteArray text(qsizetype size, int ratio);

// data in the gzip format.
QByteArray gzip(const QByteArray &data);

// The body padded with text to about size bytes, then gzip-compressed: a
// JSON object gets a "pad" member, anything else the text after its end.
QByteArray padded(const QByteArray &body, qsizetype size, int ratio);

} // namespace GzipSample
