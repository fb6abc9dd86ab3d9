/*
 * Converts between QVariantMap and compact JSON, with a quick path for plain ASCII data and Qt for
 * the rest. compact() runs a Writer, which hands a single member to QJsonDocument when it cannot
 * write its value, so one odd text does not cost the whole map its quick path. object() runs a
 * Reader, which has no such middle way: the first thing it does not take ends it, and
 * QJsonDocument reads the text from the start.
 */
#include "jsontext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <limits>

namespace {

// Deeper nesting goes through QJsonDocument, which has its own limit.
constexpr int kMaxDepth = 256;
constexpr double kMaxSafeInteger = 9007199254740992.0; // 2^53

bool isPlainAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// Appends to the caller's array, which must outlive it, and cuts back only to marks it took
// itself, so text already there stays.
class Writer
{
public:
    explicit Writer(QByteArray &out)
        : m_out(out)
    {
    }

    // False when the map needs QJsonDocument (a key outside ASCII, or too
    // deep); nothing of it is left in the output then.
    bool map(const QVariantMap &map, int depth)
    {
        // The outermost map has depth 0. Of 300 maps nested in each other, those at 0 to 256 are
        // written here; the one at 257 is refused before it writes anything, and its parent passes
        // it to throughQt().
        if (depth > kMaxDepth)
            return false;
        const qsizetype mark = m_out.size();
        m_out += '{';
        bool first = true;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            // A value can be redone alone, a key cannot, so the whole map is given up and left to
            // Qt.
            if (!isPlainAscii(it.key())) {
                m_out.truncate(mark);
                return false;
            }
            if (!first)
                m_out += ',';
            first = false;
            string(it.key());
            m_out += ':';
            const qsizetype valueMark = m_out.size();
            if (!value(it.value(), depth + 1)) {
                // A list may have failed halfway, leaving text such as [1, behind; it goes before
                // Qt writes the value afresh. In {"a":1,"b":"é"} only the value of b takes this
                // way.
                m_out.truncate(valueMark);
                throughQt(it.value());
            }
        }
        m_out += '}';
        return true;
    }

private:
    // False when the value needs QJsonDocument. A list is written whole by
    // one or the other: Qt converts values inside lists on a path of its own.
    bool value(const QVariant &value, int depth)
    {
        switch (value.metaType().id()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            m_out += "null";
            return true;
        case QMetaType::Bool:
            m_out += value.toBool() ? "true" : "false";
            return true;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
            integer(value.toLongLong());
            return true;
        case QMetaType::ULongLong: {
            const qulonglong number = value.toULongLong();
            if (number > qulonglong(std::numeric_limits<qint64>::max()))
                return false;
            integer(qint64(number));
            return true;
        }
        // JSON has no infinity or NaN, hence null. 3.0 becomes 3, while 1e300, though whole, is
        // over the bound and gets its shortest form; the bound also keeps the cast to qint64
        // within range.
        case QMetaType::Double: {
            const double number = value.toDouble();
            if (!std::isfinite(number))
                m_out += "null";
            else if (std::trunc(number) == number && std::fabs(number) <= kMaxSafeInteger)
                // Whole numbers that a double holds exactly are written as such.
                integer(qint64(number));
            else
                m_out += QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
            return true;
        }
        case QMetaType::QString: {
            const QString text = value.toString();
            if (!isPlainAscii(text))
                return false;
            string(text);
            return true;
        }
        case QMetaType::QStringList:
            return strings(value.toStringList());
        case QMetaType::QVariantMap:
            return map(value.toMap(), depth);
        case QMetaType::QVariantList:
            return list(value.toList(), depth);
        default:
            return false;
        }
    }

    bool list(const QVariantList &list, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        m_out += '[';
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                m_out += ',';
            // Returns with the list half written: the nearest enclosing map cuts that away, also
            // when lists lie within lists.
            if (!value(list.at(i), depth + 1))
                return false;
        }
        m_out += ']';
        return true;
    }

    bool strings(const QStringList &list)
    {
        // Checked in full before the bracket, so that false leaves nothing written.
        for (const QString &text : list) {
            if (!isPlainAscii(text))
                return false;
        }
        m_out += '[';
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                m_out += ',';
            string(list.at(i));
        }
        m_out += ']';
        return true;
    }

    void integer(qint64 number)
    {
        // The longest qint64, -9223372036854775808, takes 20 characters, so to_chars() cannot run
        // out of room. It writes no closing null; the length comes from result.ptr.
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, number);
        m_out.append(digits, result.ptr - digits);
    }

    // Text known to be ASCII, escaped as QJsonDocument escapes it.
    void string(QStringView text)
    {
        m_out += '"';
        char chunk[128];
        qsizetype used = 0;
        const auto flush = [&] {
            m_out.append(chunk, used);
            used = 0;
        };
        for (const QChar c : text) {
            if (used > qsizetype(sizeof chunk) - 8)
                flush();
            const char16_t u = c.unicode();
            if (u >= 0x20 && u != '"' && u != '\\') {
                // The narrowing to char loses nothing only because callers checked the text with
                // isPlainAscii().
                chunk[used++] = char(u);
                continue;
            }
            chunk[used++] = '\\';
            switch (u) {
            case '"':
                chunk[used++] = '"';
                break;
            case '\\':
                chunk[used++] = '\\';
                break;
            case 0x8:
                chunk[used++] = 'b';
                break;
            case 0xc:
                chunk[used++] = 'f';
                break;
            case 0xa:
                chunk[used++] = 'n';
                break;
            case 0xd:
                chunk[used++] = 'r';
                break;
            case 0x9:
                chunk[used++] = 't';
                break;
            default:
                chunk[used++] = 'u';
                chunk[used++] = '0';
                chunk[used++] = '0';
                chunk[used++] = hexDigit(u >> 4);
                chunk[used++] = hexDigit(u & 0xf);
            }
        }
        flush();
        m_out += '"';
    }

    // The value as QJsonDocument writes it as a member of an object.
    void throughQt(const QVariant &value)
    {
        // QJsonDocument takes only an object or array at the top, hence the wrapping under an
        // empty key. For 12 the text is {"":12}, 7 bytes: four before the value, one after it, 2
        // to append.
        const QByteArray wrapped =
                QJsonDocument(QJsonObject::fromVariantMap({{QString(), value}})).toJson(QJsonDocument::Compact);
        // {"":VALUE}
        m_out.append(wrapped.constData() + 4, wrapped.size() - 5);
    }

    QByteArray &m_out;
};

// Reads what the writer above writes, and any other JSON made only of ASCII
// text without escapes, whole numbers and plain decimals. Anything else makes
// it give up, and QJsonDocument reads the text instead.
class Reader
{
public:
    Reader(const char *begin, const char *end)
        : m_at(begin)
        , m_end(end)
    {
    }

    // True only when the object and the white space around it make up the whole text. After false,
    // map may hold the members read so far.
    bool document(QVariantMap *map)
    {
        space();
        if (!object(map, 0))
            return false;
        space();
        return m_at == m_end;
    }

private:
    void space()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool take(char c)
    {
        if (m_at < m_end && *m_at == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool word(const char *text, qsizetype length)
    {
        if (m_end - m_at < length || qstrncmp(m_at, text, length) != 0)
            return false;
        m_at += length;
        return true;
    }

    bool object(QVariantMap *map, int depth)
    {
        if (depth > kMaxDepth || !take('{'))
            return false;
        space();
        if (take('}'))
            return true;
        while (true) {
            QString key;
            // Also ends the read after a trailing comma: in {"a":1,} a closing brace stands where
            // the next key's quote must be.
            if (!string(&key))
                return false;
            space();
            if (!take(':'))
                return false;
            space();
            QVariant member;
            if (!value(&member, depth + 1))
                return false;
            // Keys come sorted from any writer of QVariantMap, so the end is
            // the place to try first. The last of equal keys wins, as in
            // QJsonDocument.
            map->insert(map->cend(), key, member);
            space();
            if (take('}'))
                return true;
            if (!take(','))
                return false;
            space();
        }
    }

    bool array(QVariantList *list, int depth)
    {
        if (depth > kMaxDepth || !take('['))
            return false;
        space();
        if (take(']'))
            return true;
        while (true) {
            QVariant element;
            if (!value(&element, depth + 1))
                return false;
            list->append(element);
            space();
            if (take(']'))
                return true;
            if (!take(','))
                return false;
            space();
        }
    }

    // Nothing steps back after false: position and half-filled containers are abandoned. So the
    // cases for true, false and null may set the value before word() has compared the text.
    bool value(QVariant *value, int depth)
    {
        if (m_at >= m_end)
            return false;
        switch (*m_at) {
        case '"': {
            QString text;
            if (!string(&text))
                return false;
            *value = text;
            return true;
        }
        case '{': {
            QVariantMap map;
            if (!object(&map, depth))
                return false;
            *value = map;
            return true;
        }
        case '[': {
            QVariantList list;
            if (!array(&list, depth))
                return false;
            *value = list;
            return true;
        }
        case 't':
            *value = true;
            return word("true", 4);
        case 'f':
            *value = false;
            return word("false", 5);
        case 'n':
            *value = QVariant::fromValue(nullptr);
            return word("null", 4);
        default:
            return number(value);
        }
    }

    // An escape or a byte outside ASCII ends the whole read, not just this text. The bytes that
    // pass are the same in Latin-1 and ASCII, so fromLatin1() is exact.
    bool string(QString *text)
    {
        if (!take('"'))
            return false;
        const char *start = m_at;
        while (m_at < m_end && *m_at != '"') {
            const uchar c = uchar(*m_at);
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
            ++m_at;
        }
        if (m_at == m_end)
            return false;
        *text = QString::fromLatin1(start, m_at - start);
        ++m_at;
        return true;
    }

    bool isDigit() const { return m_at < m_end && *m_at >= '0' && *m_at <= '9'; }

    // Whole numbers of up to 18 digits and decimals with a fraction that is
    // not all zeros; QJsonDocument decides the others (exponents, huge
    // numbers, "1.0").
    bool number(QVariant *value)
    {
        const char *start = m_at;
        take('-');
        const char *digits = m_at;
        // A leading zero stands alone: for 012 this takes the 0, and the 1 left behind makes the
        // caller give up, as JSON allows no such number.
        if (!take('0')) {
            if (!isDigit())
                return false;
            while (isDigit())
                ++m_at;
        }
        const qsizetype wholeDigits = m_at - digits;
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E'))
            return false;
        if (!take('.')) {
            // 18 nines are below the largest qint64, 9223372036854775807, so from_chars() cannot
            // overflow; 19 digits may. The minus sign is not counted, though from_chars() reads
            // it.
            if (wholeDigits > 18)
                return false;
            qint64 number = 0;
            std::from_chars(start, m_at, number);
            *value = qlonglong(number);
            return true;
        }
        // 1.50 has a 5 in its fraction and becomes 1.5. 1.00 and 1. are given up, as is 1.5e3,
        // whose exponent shows only after the fraction.
        bool nonZero = false;
        const char *fraction = m_at;
        while (isDigit()) {
            nonZero = nonZero || *m_at != '0';
            ++m_at;
        }
        if (m_at == fraction || !nonZero || (m_at < m_end && (*m_at == 'e' || *m_at == 'E')))
            return false;
        bool ok = false;
        const double number = QByteArray::fromRawData(start, m_at - start).toDouble(&ok);
        if (!ok)
            return false;
        *value = number;
        return true;
    }

    const char *m_at;
    const char *m_end;
};

} // namespace

namespace JsonText {

QByteArray compact(const QVariantMap &map)
{
    QByteArray out;
    out.reserve(256);
    if (Writer(out).map(map, 0))
        return out;
    // Reached only for a key outside ASCII in the outermost map: depth 0 is within the limit, and
    // the Writer settles trouble further down itself.
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

QVariantMap object(const QByteArray &json, bool *isObject)
{
    QVariantMap map;
    if (Reader(json.constData(), json.constData() + json.size()).document(&map)) {
        if (isObject)
            *isObject = true;
        return map;
    }
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Broken text, or an array at the top, yields an empty map just as {} does; only isObject,
    // which may be null, tells them apart.
    if (isObject)
        *isObject = document.isObject();
    return document.object().toVariantMap();
}

} // namespace JsonText
