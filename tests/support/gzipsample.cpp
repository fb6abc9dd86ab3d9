#include "gzipsample.h"

#include <zlib.h>

QByteArray GzipSample::text(qsizetype size, int ratio)
{
    // Each block of 1 KiB: a run of random characters (six bits each), the
    // rest spaces. Gzip stores the run and little else, so the length of the
    // run sets the ratio.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr int Block = 1024;
    const int run = qBound(1, int(Block * 1.1 / qMax(1, ratio)), Block);
    QByteArray out(size, ' ');
    quint32 state = 12345;
    for (qsizetype block = 0; block < size; block += Block) {
        for (int i = 0; i < run && block + i < size; ++i) {
            state = state * 1664525u + 1013904223u; // fixed sequence: the same text every run
            out[block + i] = alphabet[(state >> 26) & 63];
        }
    }
    return out;
}

QByteArray GzipSample::gzip(const QByteArray &data)
{
    z_stream stream{};
    // 16 + 15 window bits: the gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const qsizetype written = qsizetype(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return QByteArray();
    out.truncate(written);
    return out;
}

QByteArray GzipSample::padded(const QByteArray &body, qsizetype size, int ratio)
{
    const QByteArray trimmed = body.trimmed();
    if (trimmed.startsWith('{') && trimmed.endsWith('}')) {
        const QByteArray member = trimmed.size() > 2 ? QByteArrayLiteral(",\"pad\":\"") : QByteArrayLiteral("\"pad\":\"");
        const qsizetype room = qMax<qsizetype>(0, size - trimmed.size() - member.size() - 2);
        return gzip(trimmed.left(trimmed.size() - 1) + member + text(room, ratio) + "\"}");
    }
    return gzip(body + text(qMax<qsizetype>(0, size - body.size()), ratio));
}
