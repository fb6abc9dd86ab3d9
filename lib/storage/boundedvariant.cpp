#include "boundedvariant.h"

#include <QBuffer>
#include <QVarLengthArray>

namespace BoundedVariant {
namespace {

// QTimeZone's form for a zone made from an offset alone.
constexpr QLatin1StringView kOffsetZone("OffsetFromUtc");

// Walks one value's bytes in QDataStream's form (Qt 6: a type id, a null
// flag, then the value; a list or map as a count and its elements) with a
// stack of its own, copying them as they are read.
class Walker
{
public:
    Walker(QDataStream &in, const Bounds &bounds, QString *why)
        : m_in(in)
        , m_bounds(bounds)
        , m_why(why)
    {
        m_copy.open(QIODevice::WriteOnly);
        m_out.setDevice(&m_copy);
        m_out.setVersion(in.version());
        m_out.setByteOrder(in.byteOrder());
        m_out.setFloatingPointPrecision(in.floatingPointPrecision());
    }

    // The bytes of one QVariant, or of one QVariantMap without a header.
    bool walk(bool map)
    {
        if (m_in.status() != QDataStream::Ok)
            return ended();
        if (m_in.version() < QDataStream::Qt_6_0 || m_in.version() > QDataStream::Qt_DefaultCompiledVersion)
            return refuse(QStringLiteral("is in a stream form of version %1, not read here").arg(m_in.version()));
        if (!(map ? open(Map) : value()))
            return false;
        while (!m_levels.isEmpty()) {
            Level &level = m_levels.last();
            if (level.left == 0) {
                m_levels.removeLast();
                continue;
            }
            --level.left;
            const Kind kind = level.kind; // value() may push a level
            bool read = false;
            switch (kind) {
            case List:
                read = value();
                break;
            case Map:
                read = string() && value();
                break;
            case Strings:
                read = counted() && string();
                break;
            }
            if (!read)
                return false;
        }
        return true;
    }

    // The bytes walked, in the stream's form.
    const QByteArray &bytes() const { return m_copy.data(); }

    bool refuse(const QString &reason)
    {
        if (m_why->isEmpty())
            *m_why = reason;
        if (m_in.status() == QDataStream::Ok)
            m_in.setStatus(QDataStream::ReadCorruptData);
        return false;
    }

private:
    enum Kind { List, Map, Strings };
    struct Level
    {
        Kind kind;
        quint32 left;
    };

    bool ended() { return refuse(QStringLiteral("ends early or is damaged")); }

    bool withinBytes(qint64 more)
    {
        return m_copy.size() + more <= m_bounds.bytes
            || refuse(QStringLiteral("is larger than %1 bytes").arg(m_bounds.bytes));
    }

    bool counted()
    {
        return ++m_values <= m_bounds.values
            || refuse(QStringLiteral("holds more than %1 values").arg(m_bounds.values));
    }

    template <typename T>
    bool number(T *n)
    {
        if (!withinBytes(sizeof(T)))
            return false;
        m_in >> *n;
        if (m_in.status() != QDataStream::Ok)
            return ended();
        m_out << *n;
        return true;
    }

    bool raw(qint64 length)
    {
        if (!withinBytes(length))
            return false;
        char chunk[4096];
        while (length > 0) {
            const int step = int(qMin<qint64>(length, sizeof chunk));
            if (m_in.readRawData(chunk, step) != step)
                return ended();
            m_out.writeRawData(chunk, step);
            length -= step;
        }
        return true;
    }

    // A QString or QByteArray: its length in bytes, all ones for a null one.
    bool block(bool utf16, QString *text = nullptr)
    {
        quint32 length = 0;
        if (!number(&length))
            return false;
        if (length == 0xffffffff)
            return true;
        if (utf16 && length % 2 != 0)
            return refuse(QStringLiteral("holds text of an odd number of bytes"));
        if (!text)
            return raw(length);
        // Only short text is looked at (a time zone's name).
        const qint64 at = m_copy.size();
        if (!raw(length))
            return false;
        if (length <= 64) {
            QDataStream again(m_copy.data().mid(at - 4, length + 4));
            again.setByteOrder(m_in.byteOrder());
            again.setVersion(m_in.version());
            again >> *text;
        }
        return true;
    }

    bool string(QString *text = nullptr) { return block(true, text); }

    bool open(Kind kind)
    {
        quint32 count = 0;
        if (!number(&count))
            return false;
        if (m_levels.size() >= m_bounds.depth)
            return refuse(QStringLiteral("nests deeper than %1 lists and maps").arg(m_bounds.depth));
        // Each element is a value of its own at least: a count beyond what
        // is left is refused before anything is read for it.
        if (count > m_bounds.values - m_values)
            return refuse(QStringLiteral("claims %1 elements, more than %2 values").arg(count).arg(m_bounds.values));
        m_levels.append({kind, count});
        return true;
    }

    // Either is written in the stream's precision.
    bool floating() { return raw(m_in.floatingPointPrecision() == QDataStream::DoublePrecision ? 8 : 4); }

    bool dateTime()
    {
        // The date's day, the time's milliseconds, how it is told.
        qint8 spec = 0;
        if (!raw(8 + 4) || !number(&spec))
            return false;
        switch (spec) {
        case Qt::LocalTime:
        case Qt::UTC:
            return true;
        case Qt::OffsetFromUTC:
            return raw(4);
        case Qt::TimeZone: {
            QString id;
            if (!string(&id))
                return false;
            if (id != kOffsetZone)
                return true;
            // Its id again, offset, name, abbreviation, country, comment.
            return string() && raw(4) && string() && string() && raw(4) && string();
        }
        default:
            return refuse(QStringLiteral("holds a time of an unknown kind (%1)").arg(spec));
        }
    }

    bool value()
    {
        quint32 type = 0;
        qint8 isNull = 0;
        if (!counted() || !number(&type) || !number(&isNull))
            return false;
        switch (type) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            return true;
        case QMetaType::Bool:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
            return raw(1);
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::QChar:
            return raw(2);
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::QTime:
            return raw(4);
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::QDate:
            return raw(8);
        case QMetaType::QUuid:
            return raw(16);
        case QMetaType::Float:
        case QMetaType::Double:
            return floating();
        case QMetaType::QString:
            return string();
        case QMetaType::QByteArray:
            return block(false);
        case QMetaType::QDateTime:
            return dateTime();
        case QMetaType::QVariantList:
            return open(List);
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
            return open(Map);
        case QMetaType::QStringList:
            return open(Strings);
        default:
            return refuse(QStringLiteral("holds a value of a type no store holds (%1)").arg(type));
        }
    }

    QDataStream &m_in;
    const Bounds m_bounds;
    QString *const m_why;
    QBuffer m_copy;
    QDataStream m_out;
    QVarLengthArray<Level, 16> m_levels;
    qint64 m_values = 0;
};

template <typename T>
bool readBounded(QDataStream &in, T *value, const Bounds &bounds, QString *why, bool map)
{
    QString reason;
    Walker walker(in, bounds, &reason);
    *value = T();
    if (walker.walk(map)) {
        // Within the bounds: Qt reads exactly the bytes walked.
        QDataStream decode(walker.bytes());
        decode.setVersion(in.version());
        decode.setByteOrder(in.byteOrder());
        decode.setFloatingPointPrecision(in.floatingPointPrecision());
        decode >> *value;
        if (decode.status() == QDataStream::Ok && decode.atEnd())
            return true;
        *value = T();
        walker.refuse(QStringLiteral("cannot be read"));
    }
    if (why)
        *why = reason;
    return false;
}

} // namespace

bool read(QDataStream &in, QVariant *value, const Bounds &bounds, QString *why)
{
    return readBounded(in, value, bounds, why, false);
}

bool read(QDataStream &in, QVariantMap *map, const Bounds &bounds, QString *why)
{
    return readBounded(in, map, bounds, why, true);
}

} // namespace BoundedVariant
