/*
 * Holds BoundedVariant::read to Qt's own decoding of a QVariant stream, and to its bounds on
 * depth, bytes and number of values. One test writes values with QDataStream, decodes the same
 * bytes with Qt and with the bounded reader, and compares the results and where each stream ends.
 * The other feeds hand-written or shortened bytes together with the bounds to apply, and expects
 * either a complete read or a refusal whose reason matches a pattern. Each test takes its rows
 * from the slot of the same name ending in _data. Writers and readers must agree on stream
 * version, byte order and float precision, as the bytes themselves record none of these.
 */
#include "boundedvariant.h"

#include <QBuffer>
#include <QDataStream>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>
#include <QUuid>

#include <functional>

// The enums become columns of a test table, whose cells are stored by meta type.
Q_DECLARE_METATYPE(QDataStream::ByteOrder)
Q_DECLARE_METATYPE(QDataStream::FloatingPointPrecision)

namespace {

// Written behind each value in the round trip: a reader that takes a byte too few or too many does
// not find this number next.
constexpr quint32 kAfter = 0xfeedf00d;

// A stream as our stores write it, its bytes written by the function.
QByteArray streamOf(const std::function<void(QDataStream &)> &write,
                    QDataStream::ByteOrder order = QDataStream::BigEndian)
{
    // The stream appends straight to this array, so it is complete once the function has returned.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The version decides how types and lengths are encoded. Fixing it keeps the bytes the same
    // under a newer Qt, and both tests read with this version.
    out.setVersion(QDataStream::Qt_6_4);
    out.setByteOrder(order);
    write(out);
    return bytes;
}

// What precedes a value inside a QVariant: four bytes of type id, then one byte that is 0 for "not
// null". A list, id 9, starts 00 00 00 09 00 in big-endian order.
void header(QDataStream &out, QMetaType::Type type)
{
    out << quint32(type) << qint8(0);
}

// A value of containers within one another, depth of them, written by hand:
// Qt's own writer recurses too. The innermost holds one number, or for a
// string list one text.
QByteArray nested(QMetaType::Type kind, int depth, bool asMap = false)
{
    // Counts stand before the elements and nothing closes a container, so a plain loop from the
    // outside in is enough. Two lists deep gives header, 1, header, 1, then the number's header
    // and 7: 5 + 4 + 5 + 4 + 5 + 8 = 31 bytes.
    return streamOf([&](QDataStream &out) {
        for (int level = 0; level < depth; ++level) {
            const bool innermost = level == depth - 1;
            // A string list cannot hold another container, so it can only be the innermost level.
            // Asked for 16 deep, this writes 15 variant lists around one string list, which still
            // makes 16 levels.
            const QMetaType::Type type = innermost && kind == QMetaType::QStringList ? kind
                : kind == QMetaType::QStringList                                   ? QMetaType::QVariantList
                                                                                   : kind;
            // A map streamed by itself, not as a QVariant, has no type id in front: its bytes
            // begin with the number of entries.
            if (!(asMap && level == 0))
                header(out, type);
            out << quint32(1);
            // An entry of a map or hash is its key and then its value; the next level, or the
            // number, becomes that value.
            if (type == QMetaType::QVariantMap || type == QMetaType::QVariantHash)
                out << QStringLiteral("k");
            // Elements of a string list are bare texts without a variant header, unlike those of
            // the other containers.
            if (innermost && type == QMetaType::QStringList)
                out << QStringLiteral("text");
            else if (innermost) {
                // The number is no container and adds no level, so the depth asked for is exactly
                // the number of lists and maps.
                header(out, QMetaType::LongLong);
                out << qint64(7);
            }
        }
    });
}

} // namespace

class TestBoundedVariant : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsWhatQtWrites_data();
    void readsWhatQtWrites();
    void refusesWhatBreaksABound_data();
    void refusesWhatBreaksABound();
};

void TestBoundedVariant::readsWhatQtWrites_data()
{
    // The cells of each row below must follow in this order and have exactly these types.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QDataStream::ByteOrder>("order");
    QTest::addColumn<QDataStream::FloatingPointPrecision>("precision");
    // The milliseconds are not zero, so a reader that drops them is noticed.
    const QDateTime at(QDate(2024, 2, 29), QTime(23, 59, 58, 123));
    // Mixes the kinds of value a row can have: text beyond ASCII, a number too large for 32 bits,
    // a fraction, and a null that is still a valid QVariant, unlike the invalid value tested
    // below.
    QVariantMap row{{"code", "0x12"}, {"msg", QStringLiteral("Überhitzung")}, {"insertTimestamp", qint64(1700000000123)},
                    {"level", 2.5}, {"ack", false}, {"none", QVariant::fromValue(nullptr)}};
    // Containers inside the row, the last of them empty: a count of 0 must be read as a list
    // without elements, not as damage.
    row.insert("list", QVariantList{1, QStringLiteral("two"), QVariantMap{{"three", 3}}, QVariantList{}});
    // Pairs that look alike are listed apart on purpose, such as null and empty text or an invalid
    // value and a null one, because their bytes differ.
    const QList<std::pair<const char *, QVariant>> values{
        {"a message row", row},
        {"an invalid value", QVariant()},
        {"null", QVariant::fromValue(nullptr)},
        {"a bool", true},
        {"an int", -42},
        {"an unsigned int", 42u},
        {"a long long", -(qint64(1) << 40)},
        {"an unsigned long long", ~quint64(0)},
        {"a double", -0.125},
        {"a float", QVariant::fromValue(1.5f)},
        {"a char", QVariant::fromValue(char('x'))},
        {"a signed char", QVariant::fromValue<signed char>(-3)},
        {"an unsigned char", QVariant::fromValue<uchar>(250)},
        {"a short", QVariant::fromValue<short>(-300)},
        {"an unsigned short", QVariant::fromValue<ushort>(60000)},
        {"a QChar", QVariant::fromValue(QChar(0x263a))},
        {"text", QString::fromUtf16(u"a\0b", 3)},
        {"null text", QString()},
        {"empty text", QStringLiteral("")},
        {"bytes", QByteArray("\x00\xff", 2)},
        {"null bytes", QByteArray()},
        {"a list", QVariantList{1, "x", QVariantList{QVariantList{}}}},
        {"a map", QVariantMap{{"a", QVariantMap{{"b", QVariantList{1}}}}, {"", 0}}},
        {"a hash", QVariantHash{{"a", 1}, {"b", QVariantHash{{"c", "d"}}}}},
        {"a string list", QStringList{"a", QString(), "c"}},
        {"an empty string list", QStringList{}},
        {"a date", QDate(1999, 12, 31)},
        {"a time", QTime(1, 2, 3, 4)},
        {"local time", at},
        {"a time in UTC", QDateTime(at.date(), at.time(), Qt::UTC)},
        {"a time with an offset", QDateTime(at.date(), at.time(), Qt::OffsetFromUTC, -5 * 3600)},
        {"a time in a named zone", QDateTime(at.date(), at.time(), QTimeZone("Europe/Berlin"))},
        {"a time in a zone of an offset", QDateTime(at.date(), at.time(), QTimeZone(3 * 3600 + 1800))},
        {"no time", QDateTime()},
        {"a uuid", QUuid::createUuid()},
    };
    // Big-endian and double precision are what a QDataStream uses unless told otherwise.
    for (const auto &[name, value] : values)
        QTest::newRow(name) << value << QDataStream::BigEndian << QDataStream::DoublePrecision;
    // The column is a QVariant, so the map is wrapped explicitly; QTest does not accept a cell of
    // another type.
    QTest::newRow("a message row, little-endian") << QVariant(row) << QDataStream::LittleEndian
                                                  << QDataStream::DoublePrecision;
    // Single precision makes Qt write a double in four bytes instead of eight. The row's 2.5 is
    // exact in both, so nothing is lost to rounding.
    QTest::newRow("a message row, single precision")
        << QVariant(row) << QDataStream::BigEndian << QDataStream::SinglePrecision;
    // The precision of the stream governs a float too: at double precision the same 1.5f takes
    // eight bytes.
    QTest::newRow("a float, single precision")
        << QVariant::fromValue(1.5f) << QDataStream::LittleEndian << QDataStream::SinglePrecision;
}

// What Qt writes of each type our stores hold is read back as `in >> value`
// gives it, and the stream is left where Qt leaves it.
void TestBoundedVariant::readsWhatQtWrites()
{
    QFETCH(QVariant, value);
    QFETCH(QDataStream::ByteOrder, order);
    QFETCH(QDataStream::FloatingPointPrecision, precision);
    // A map can be streamed in two forms, as a QVariant and bare, and the reader has an overload
    // for each.
    const bool isMap = value.metaType().id() == QMetaType::QVariantMap;
    for (const bool asMap : {false, true}) {
        // Any other value has just the QVariant form, so the second pass is left out.
        if (asMap && !isMap)
            break;
        QByteArray bytes;
        {
            // The inner block ends this stream before the bytes are read.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out.setByteOrder(order);
            out.setFloatingPointPrecision(precision);
            if (asMap)
                out << value.toMap();
            else
                out << value;
            out << kAfter;
        }
        // The reference is what Qt reads back, not the value that was written, so whatever Qt's
        // encoding itself changes is not blamed on the bounded reader.
        QDataStream qt(bytes);
        qt.setVersion(QDataStream::Qt_6_4);
        qt.setByteOrder(order);
        qt.setFloatingPointPrecision(precision);
        QVariant expected;
        if (asMap)
            expected = [&qt] { QVariantMap map; qt >> map; return map; }();
        else
            qt >> expected;

        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_6_4);
        in.setByteOrder(order);
        in.setFloatingPointPrecision(precision);
        QString why;
        QVariant read;
        if (asMap) {
            // Starts with an entry that is not in the stream: a reader that merely adds to the map
            // would keep it and fail the comparison.
            QVariantMap map{{"left over", 1}};
            // The empty braces stand for the default bounds, which these ordinary values must fit.
            QVERIFY2(BoundedVariant::read(in, &map, {}, &why), qPrintable(why));
            read = map;
        } else {
            QVERIFY2(BoundedVariant::read(in, &read, {}, &why), qPrintable(why));
        }
        // Compared first because QVariant equality converts between number types: an int 1 equals
        // a long long 1, so a wrong type could pass the last comparison.
        QCOMPARE(read.metaType(), expected.metaType());
        // The null flag is a byte of its own in the stream, so it is checked apart from the value.
        QCOMPARE(read.isNull(), expected.isNull());
        QCOMPARE(read, expected);
        quint32 after = 0;
        in >> after;
        // Shows that the reader stopped exactly behind the value, so that further values can
        // follow in the same stream.
        QCOMPARE(after, kAfter);
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
    }
}

void TestBoundedVariant::refusesWhatBreaksABound_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("asMap");
    QTest::addColumn<int>("depth");
    QTest::addColumn<qint64>("byteBound");
    QTest::addColumn<qint64>("values");
    // Empty when it is read.
    QTest::addColumn<QString>("why");
    // The default bounds. Rows that test one bound take the others from here, so that these do not
    // refuse first.
    const BoundedVariant::Bounds plain;
    const qint64 bytes = plain.bytes;
    const qint64 values = plain.values;
    // The reasons are matched as regular expressions. The anchors demand the whole message, while
    // a row without them checks a part.
    const QString deeper = QStringLiteral("^nests deeper than 16 lists and maps$");
    const QString early = QStringLiteral("^ends early or is damaged$");

    for (const auto kind : {QMetaType::QVariantList, QMetaType::QVariantMap, QMetaType::QVariantHash,
                            QMetaType::QStringList}) {
        const QByteArray name = QMetaType(kind).name();
        // The pair of rows fixes the bound as inclusive: 16 levels are read, the 17th is refused.
        QTest::newRow(name + " 16 deep, at the bound") << nested(kind, 16) << false << 16 << bytes << values << QString();
        QTest::newRow(name + " 17 deep, past the bound") << nested(kind, 17) << false << 16 << bytes << values << deeper;
        // Deep enough to exhaust the stack of a reader that recurses without counting; the reason
        // must be the same as at 17.
        QTest::newRow(name + " 100000 deep") << nested(kind, 100000) << false << 16 << bytes << values << deeper;
        // Nothing follows the count, so the reason shows that the count itself was judged, before
        // any element was read or room reserved for it.
        QTest::newRow(name + " claiming 4294967295 elements")
            << streamOf([&](QDataStream &out) {
                   header(out, kind);
                   out << quint32(0xffffffff);
               })
            << false << 16 << bytes << values
            << QStringLiteral("^claims 4294967295 elements, more than %1 values$").arg(values);
        // Here 1000 must pass the value bound, so that the refusal comes from the elements that
        // are not there.
        QTest::newRow(name + " claiming more elements than it holds")
            << streamOf([&](QDataStream &out) {
                   header(out, kind);
                   out << quint32(1000);
               })
            << false << 16 << bytes << values << early;
    }
    // As deep as a JSON text Qt reads: Qt's decoding recurses that far.
    QTest::newRow("maps 1024 deep") << nested(QMetaType::QVariantMap, 1024, true) << true << 1024 << bytes << values
                                    << QString();
    QTest::newRow("maps 1025 deep") << nested(QMetaType::QVariantMap, 1025, true) << true << 1024 << bytes << values
                                    << QStringLiteral("^nests deeper than 1024 lists and maps$");
    // Without a type id the outermost map still counts as a level, so the bare form has the same
    // limit as the QVariant form.
    QTest::newRow("a map read as a row, 16 deep") << nested(QMetaType::QVariantMap, 16, true) << true << 16 << bytes
                                                   << values << QString();
    QTest::newRow("a map read as a row, 17 deep") << nested(QMetaType::QVariantMap, 17, true) << true << 16 << bytes
                                                   << values << deeper;
    // The bare map has its own entry point, so its first count needs the same check.
    QTest::newRow("a row claiming 4294967295 entries") << streamOf([](QDataStream &out) { out << quint32(0xffffffff); })
                                                        << true << 16 << bytes << values
                                                        << QStringLiteral("^claims 4294967295 elements");
    // The largest length there is: 0xffffffff in its place means a null text in Qt's encoding.
    // Reserving 4294967294 bytes on the word of the stream is what must not happen.
    QTest::newRow("text claiming 4 GB") << streamOf([](QDataStream &out) {
        header(out, QMetaType::QString);
        out << quint32(0xfffffffe);
    }) << false << 16 << bytes << values << QStringLiteral("^is larger than %1 bytes$").arg(bytes);
    QTest::newRow("bytes claiming 4 GB") << streamOf([](QDataStream &out) {
        header(out, QMetaType::QByteArray);
        out << quint32(0xfffffffe);
    }) << false << 16 << bytes << values << QStringLiteral("^is larger than %1 bytes$").arg(bytes);
    // One entry whose key claims the length: keys are held to the byte bound as values are.
    QTest::newRow("a key claiming 4 GB") << streamOf([](QDataStream &out) {
        out << quint32(1) << quint32(0xfffffffe);
    }) << true << 16 << bytes << values << QStringLiteral("^is larger than");
    // Text is UTF-16 with its length given in bytes, so 3 bytes would be one and a half
    // characters.
    QTest::newRow("text of an odd length") << streamOf([](QDataStream &out) {
        header(out, QMetaType::QString);
        out << quint32(3) << quint8(0) << quint8(65) << quint8(0);
    }) << false << 16 << bytes << values << QStringLiteral("^holds text of an odd number of bytes$");
    // Each text is small and only the sum matters: 5 bytes of header, 4 of count and 40 times 4 +
    // 2 make 249. A bound of 248 refuses it and 249 reads it.
    const QByteArray manyTexts = streamOf([](QDataStream &out) { out << QVariant(QStringList(40, "t")); });
    QTest::newRow("text past the byte bound") << manyTexts << false << 16 << qint64(manyTexts.size() - 1) << values
                                              << QStringLiteral("^is larger than %1 bytes$").arg(manyTexts.size() - 1);
    QTest::newRow("text at the byte bound") << manyTexts << false << 16 << qint64(manyTexts.size()) << values
                                            << QString();
    // Six values: each count within what is left when it is read, the
    // elements of the first inner list taking the place of the second.
    const QByteArray lists = streamOf([](QDataStream &out) {
        out << QVariant(QVariantList{QVariantList{1, 2}, QVariantList{3}});
    });
    // The outer list, the first inner list, 1 and 2 use up all four, so the second inner list is
    // itself one value too many.
    QTest::newRow("values past the bound") << lists << false << 16 << bytes << qint64(4)
                                           << QStringLiteral("^holds more than 4 values$");
    // With five, the second inner list still fits and leaves 0, so its count of 1 is refused
    // before its element is read.
    QTest::newRow("a count past the values left") << lists << false << 16 << bytes << qint64(5)
                                                  << QStringLiteral("^claims 1 elements, more than 5 values$");
    QTest::newRow("values at the bound") << lists << false << 16 << bytes << qint64(6) << QString();
    // The reason carries the type id, which tells a maintainer what was found in the stream.
    QTest::newRow("a type no store holds")
        << streamOf([](QDataStream &out) { out << QVariant(QUrl("http://x")); }) << false << 16 << bytes << values
        << QStringLiteral("^holds a value of a type no store holds \\(%1\\)$").arg(int(QMetaType::QUrl));
    // From QMetaType::User, 65536, upwards Qt writes the type's name after the null flag. The id
    // alone must decide; the name is not to be looked up.
    QTest::newRow("a type of a name") << streamOf([](QDataStream &out) {
        out << quint32(QMetaType::User) << qint8(0) << QByteArray("Anything");
    }) << false << 16 << bytes << values << QStringLiteral("type no store holds \\(65536\\)$");
    // A date and time is a Julian day, milliseconds of the day and a byte for the kind of time; 9
    // is none that Qt writes.
    QTest::newRow("a time of an unknown kind") << streamOf([](QDataStream &out) {
        header(out, QMetaType::QDateTime);
        out << qint64(2460000) << quint32(0) << qint8(9);
    }) << false << 16 << bytes << values << QStringLiteral("^holds a time of an unknown kind \\(9\\)$");
    // Cut short at every byte.
    const QByteArray whole = streamOf([](QDataStream &out) {
        // Combines containers, text, a number and a named time zone, so that the cuts below fall
        // inside lengths, type ids and contents of different kinds.
        out << QVariant(QVariantMap{{"a", QVariantList{QStringLiteral("text"), QVariantHash{{"b", 1.5}}}},
                                    {"c", QStringList{"d"}},
                                    {"e", QDateTime(QDate(2020, 1, 1), QTime(0, 0), QTimeZone("Europe/Berlin"))}});
    });
    // Runs from an empty array to one byte short of the whole; every one of these must give the
    // same reason.
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        QTest::addRow("cut short after %lld of %lld bytes", qint64(cut), qint64(whole.size()))
            << whole.left(cut) << false << 16 << bytes << values << early;
    // The uncut bytes are read, which proves that the rows above fail because of the cut alone.
    QTest::newRow("whole") << whole << false << 16 << bytes << values << QString();
}

// A value beyond a bound, of a type no store holds or cut short is refused,
// said why, and leaves the stream failed: nothing recurses or is reserved
// past the bounds.
void TestBoundedVariant::refusesWhatBreaksABound()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, asMap);
    QFETCH(int, depth);
    QFETCH(qint64, byteBound);
    QFETCH(qint64, values);
    QFETCH(QString, why);
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_4);
    // In this order: depth, bytes, values.
    const BoundedVariant::Bounds bounds{depth, byteBound, values};
    QString reason;
    bool read = false;
    // Valid before the read, so finding it invalid after a refusal shows that the reader cleared
    // it. The map below holds an entry for the same purpose.
    QVariant value{1};
    if (asMap) {
        QVariantMap map{{"left over", 1}};
        read = BoundedVariant::read(in, &map, bounds, &reason);
        // Copied after a refusal as well, so that the last check sees what the reader left in the
        // map.
        value = map;
    } else {
        read = BoundedVariant::read(in, &value, bounds, &reason);
    }
    // Rows without a reason must be accepted, with the stream used up to its last byte.
    if (why.isEmpty()) {
        QVERIFY2(read, qPrintable(reason));
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QVERIFY(value.isValid());
        return;
    }
    QVERIFY(!read);
    QVERIFY2(QRegularExpression(why).match(reason).hasMatch(), qPrintable(reason));
    // A caller that looks at the stream's status alone, as with Qt's own operators, must notice
    // the refusal too.
    QVERIFY(in.status() != QDataStream::Ok);
    // Nothing half read is handed on.
    QVERIFY(asMap ? value.toMap().isEmpty() : !value.isValid());
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestBoundedVariant)
#include "tst_boundedvariant.moc"
