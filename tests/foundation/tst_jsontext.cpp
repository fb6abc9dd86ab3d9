// JsonText must give exactly what QJsonDocument gives, for the values the
// direct path handles and for those it hands to QJsonDocument.
#include "jsontext.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <cstring>
#include <limits>

namespace {

// Gives the expected side of the write tests and also serves as the source of JSON for read tests.
// Going through QJsonObject turns each value into a JSON type before it is written.
QByteArray qtCompact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// QVariant's == converts between numeric types; stored trees must keep the
// very types QJsonDocument gives.
QString difference(const QVariant &ours, const QVariant &theirs, const QString &path = QStringLiteral("/"))
{
    // Checked before anything else, so the branches below can look at the type of ours alone and
    // convert both sides alike.
    if (ours.metaType() != theirs.metaType())
        return QStringLiteral("%1: type %2, expected %3").arg(path, ours.metaType().name(), theirs.metaType().name());
    if (ours.metaType().id() == QMetaType::QVariantMap) {
        const QVariantMap a = ours.toMap();
        const QVariantMap b = theirs.toMap();
        // A QMap lists its keys in sorted order, so insertion order plays no part. Equal key lists
        // also mean that b.value() below finds a real entry and doesn't fall back to an invalid
        // QVariant.
        if (a.keys() != b.keys())
            return QStringLiteral("%1: keys %2, expected %3")
                    .arg(path, a.keys().join(QLatin1Char(',')), b.keys().join(QLatin1Char(',')));
        for (auto it = a.cbegin(); it != a.cend(); ++it) {
            // The path grows by one step per level: in {"a":[1,2]} a wrong second element is
            // reported at "/a/1/". The first difference ends the search.
            const QString found = difference(it.value(), b.value(it.key()), path + it.key() + QLatin1Char('/'));
            if (!found.isEmpty())
                return found;
        }
        return {};
    }
    if (ours.metaType().id() == QMetaType::QVariantList) {
        const QVariantList a = ours.toList();
        const QVariantList b = theirs.toList();
        // Must come before the loop, which uses the indexes of a on b.
        if (a.size() != b.size())
            return QStringLiteral("%1: %2 elements, expected %3").arg(path).arg(a.size()).arg(b.size());
        for (qsizetype i = 0; i < a.size(); ++i) {
            const QString found = difference(a.at(i), b.at(i), path + QString::number(i) + QLatin1Char('/'));
            if (!found.isEmpty())
                return found;
        }
        return {};
    }
    if (ours.metaType().id() == QMetaType::Double) {
        const double a = ours.toDouble();
        const double b = theirs.toDouble();
        // Compares bits because == takes -0.0 and 0.0 as equal although their signs differ. The
        // message prints 17 significant digits, enough to tell any two different doubles apart.
        if (std::memcmp(&a, &b, sizeof a) != 0)
            return QStringLiteral("%1: %2, expected %3").arg(path).arg(a, 0, 'g', 17).arg(b, 0, 'g', 17);
        return {};
    }
    if (ours != theirs)
        return QStringLiteral("%1: %2, expected %3").arg(path, ours.toString(), theirs.toString());
    return {};
}

// A device tree as the stores hold them, with the kinds of values items have.
QVariantMap deviceTree()
{
    // The ids are random on each call, so both sides of a comparison must come from the same tree.
    // Every third value is a double, some of them whole: item3 holds 4.5, item6 holds 9.0, item4
    // the int 4.
    QVariantMap children;
    for (int i = 0; i < 25; ++i) {
        children.insert(QStringLiteral("item%1").arg(i),
                        QVariantMap{{QStringLiteral("children"), QVariantMap()},
                                    {QStringLiteral("id"), QUuid::createUuid().toString()},
                                    {QStringLiteral("value"), i % 3 == 0 ? QVariant(i * 1.5) : QVariant(i)},
                                    {QStringLiteral("ts-mod-value"), qint64(1797261171254) + i},
                                    {QStringLiteral("enabled"), i % 2 == 0},
                                    {QStringLiteral("unit"), QVariant::fromValue(nullptr)},
                                    {QStringLiteral("options"), QStringList{QStringLiteral("on"), QStringLiteral("off")}},
                                    {QStringLiteral("history"), QVariantList{1, 2.25, QStringLiteral("x"), QVariant()}}});
    }
    return {{QStringLiteral("deviceData"), QVariantMap{{QStringLiteral("children"), children}}}};
}

} // namespace

// QTest runs a test slot once for each row that the slot of the same name with _data adds. No row
// holds an expected result: the tests ask QJsonDocument for it at run time.
class TestJsonText : public QObject
{
    Q_OBJECT
private slots:
    void writesAsQJsonDocument_data();
    void writesAsQJsonDocument();
    void readsAsQJsonDocument_data();
    void readsAsQJsonDocument();
    void deviceTreeRoundTrip();
};

void TestJsonText::writesAsQJsonDocument_data()
{
    QTest::addColumn<QVariantMap>("map");
    // Wraps a single value as {"k": value}, since the column takes whole maps.
    const auto one = [](const QVariant &value) { return QVariantMap{{QStringLiteral("k"), value}}; };
    QTest::newRow("empty") << QVariantMap();
    QTest::newRow("null and invalid") << QVariantMap{{QStringLiteral("a"), QVariant()},
                                                     {QStringLiteral("b"), QVariant::fromValue(nullptr)}};
    QTest::newRow("booleans") << QVariantMap{{QStringLiteral("t"), true}, {QStringLiteral("f"), false}};
    // The limits show whether integers stay integers on the way: as a double, the largest qint64,
    // 9223372036854775807, would become 9223372036854775808.
    QTest::newRow("integers") << QVariantMap{{QStringLiteral("int"), -42},
                                             {QStringLiteral("uint"), 4000000000u},
                                             {QStringLiteral("min"), std::numeric_limits<qint64>::min()},
                                             {QStringLiteral("max"), std::numeric_limits<qint64>::max()},
                                             {QStringLiteral("ulong"), qulonglong(12345)}};
    // 18446744073709551615 has no place in a qint64, the type in which QJsonValue keeps integers.
    QTest::newRow("unsigned beyond qint64") << one(std::numeric_limits<qulonglong>::max());
    // Whole and fractional values on both sides of 2^53 = 9007199254740992, where doubles stop
    // holding every integer. The literal under "f" is already rounded to 9007199254740992.0 by the
    // compiler, while the one under "h" is exact. 1e19 is whole but larger than any qint64.
    QTest::newRow("doubles") << QVariantMap{{QStringLiteral("a"), 0.1},
                                            {QStringLiteral("b"), 2.0},
                                            {QStringLiteral("c"), -0.0},
                                            {QStringLiteral("d"), 1e15},
                                            {QStringLiteral("e"), 1e300},
                                            {QStringLiteral("f"), 9007199254740993.0},
                                            {QStringLiteral("g"), -123.456e-7},
                                            {QStringLiteral("h"), 9007199254740994.0},
                                            {QStringLiteral("i"), -9007199254740992.0},
                                            {QStringLiteral("j"), 1e16},
                                            {QStringLiteral("k"), 1e19},
                                            {QStringLiteral("l"), -1e15},
                                            {QStringLiteral("m"), 0.5}};
    QTest::newRow("not finite") << QVariantMap{{QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()},
                                               {QStringLiteral("inf"), std::numeric_limits<double>::infinity()}};
    // The space after \x1f is needed: a hex escape takes in all hex digits that follow, and the e
    // of "end" is one.
    QTest::newRow("escapes") << one(QStringLiteral("quote \" backslash \\ slash / \b\f\n\r\t \x01 \x1f end"));
    QTest::newRow("escaped key") << QVariantMap{{QStringLiteral("a\"b\n"), 1}};
    // The three characters take two, three and four bytes in UTF-8; the last is a surrogate pair
    // in the QString.
    QTest::newRow("text outside ASCII") << one(QStringLiteral("Behandlungsraum S\u00fcd \u20ac \U0001F600"));
    QTest::newRow("key outside ASCII") << QVariantMap{{QStringLiteral("r\u00e4um"), 1}, {QStringLiteral("a"), 2}};
    QTest::newRow("lone surrogate") << one(QString(QChar(0xd800)) + QStringLiteral("x"));
    // The bare {} in the inner list is an invalid QVariant, so the list holds a number and a null.
    QTest::newRow("nested") << QVariantMap{{QStringLiteral("m"), QVariantMap{{QStringLiteral("x"), QVariantList{}}}},
                                           {QStringLiteral("l"), QVariantList{QVariantMap{}, QVariantList{1, {}}}}};
    QTest::newRow("string list") << one(QStringList{QStringLiteral("a"), QStringLiteral("\u00e9")});
    // The explicit length keeps the zero byte and the c after it; without it the array would end
    // at "ab". 0.1f widened to double is 0.10000000149011612, not 0.1.
    QTest::newRow("other types") << QVariantMap{{QStringLiteral("bytes"), QByteArray("ab\0c", 4)},
                                                {QStringLiteral("float"), 0.1f},
                                                {QStringLiteral("date"), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)},
                                                {QStringLiteral("url"), QUrl(QStringLiteral("http://x/y"))},
                                                {QStringLiteral("uuid"), QUuid()},
                                                {QStringLiteral("hash"), QVariantHash{{QStringLiteral("b"), 1},
                                                                                       {QStringLiteral("a"), 2}}}};
    QTest::newRow("other types inside a list")
            << one(QVariantList{1, QByteArray("z"), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), 0.5f});
    // Builds 300 maps, one inside the other, with the 1 innermost. The count must stay above the
    // depth the direct path takes, or the row no longer covers what its name says.
    QVariant deep = 1;
    for (int i = 0; i < 300; ++i)
        deep = QVariantMap{{QStringLiteral("d"), deep}};
    QTest::newRow("deeper than the direct path") << deep.toMap();
    QTest::newRow("device tree") << deviceTree();
}

void TestJsonText::writesAsQJsonDocument()
{
    QFETCH(QVariantMap, map);
    // Compares bytes, so key order, spacing, escapes and the spelling of numbers must all agree.
    QCOMPARE(JsonText::compact(map), qtCompact(map));
}

void TestJsonText::readsAsQJsonDocument_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("white space") << QByteArray(" \r\n\t{ \"a\" : [ 1 , 2 ] , \"b\" :{ } }\n ");
    // "c" is beyond 2^53 and would come back as 123456789012345680 if read through a double; "g"
    // is too large for a qint64. "h", "i" and "k" are whole numbers in the spelling of doubles,
    // where difference() also checks the resulting type.
    QTest::newRow("numbers") << QByteArray(R"({"a":0,"b":-0,"c":123456789012345678,"d":-1.5,"e":0.001,)"
                                           R"("f":1234567890123456789,"g":99999999999999999999,"h":1.0,)"
                                           R"("i":1e3,"j":2.5E-3,"k":-0.0,"l":1.50})");
    QTest::newRow("literals") << QByteArray(R"({"t":true,"f":false,"n":null,"l":[null,true,[]]})");
    QTest::newRow("equal keys, last wins") << QByteArray(R"({"a":1,"b":2,"a":{"x":3}})");
    QTest::newRow("escapes") << QByteArray(R"({"a":"q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00","k\n":1})");
    // The d is written \x64 because a plain d after \xbc would be read as a further digit of that
    // escape.
    QTest::newRow("UTF-8") << QByteArray("{\"r\xc3\xa4um\":\"S\xc3\xbc\x64\"}");
    // The JSON standard wants such characters escaped; the row holds JsonText to whatever
    // QJsonDocument makes of it.
    QTest::newRow("raw control character") << QByteArray("{\"a\":\"x\x01y\"}");
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}");
    QTest::newRow("device tree") << qtCompact(deviceTree());
    // Not objects, or not JSON: both give an empty map and say so.
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated") << QByteArray(R"({"a":[1,2)");
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})");
    QTest::newRow("garbage after") << QByteArray(R"({"a":1}x)");
    QTest::newRow("leading zero") << QByteArray(R"({"a":01})");
    QTest::newRow("bare minus") << QByteArray(R"({"a":-})");
    QTest::newRow("bad literal") << QByteArray(R"({"a":tru})");
    QTest::newRow("unquoted key") << QByteArray(R"({a:1})");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xff\"}");
}

void TestJsonText::readsAsQJsonDocument()
{
    QFETCH(QByteArray, json);
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Starts as the opposite of the expected answer, so the comparison fails if object() leaves
    // the flag alone: for "[1,2]" it starts true and has to become false.
    bool isObject = !document.isObject();
    const QVariantMap ours = JsonText::object(json, &isObject);
    QCOMPARE(isObject, document.isObject());
    // For input that is not an object, document.object() is empty, so ours has to be empty too.
    const QString found = difference(ours, document.object().toVariantMap());
    QVERIFY2(found.isEmpty(), qPrintable(found));
}

void TestJsonText::deviceTreeRoundTrip()
{
    const QVariantMap tree = deviceTree();
    bool isObject = false;
    const QVariantMap read = JsonText::object(JsonText::compact(tree), &isObject);
    QVERIFY(isObject);
    // The tree itself can't be the expected value: JSON has no QStringList and no separate int, so
    // reading gives other types than were written. Both sides are therefore read by JsonText, one
    // from its own text and one from Qt's.
    const QString found = difference(read, JsonText::object(qtCompact(tree)));
    QVERIFY2(found.isEmpty(), qPrintable(found));
    // Writes once more, now from the types that reading produces.
    QCOMPARE(JsonText::compact(read), qtCompact(read));
}

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
