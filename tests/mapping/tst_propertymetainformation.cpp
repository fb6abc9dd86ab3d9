/*
 * Checks how a compact meta string is decoded into a type, access levels, a precision, a widget
 * and UI hints. The strings are read by position: one type letter, four access letters, four
 * characters of number format, two of widget code and, after one more character, a hint. The
 * methods ending in _data fill tables, and the methods of the same name without that ending run
 * once for each row. An unrecognised widget code shows in the log, so a helper swaps the Qt
 * message handler around a single widgetType() call and counts what was written.
 */
#include "propertymetainformation.h"

#include <QTest>

using Meta = PropertyMetaInformation;


namespace {

// Global because a Qt message handler is a plain function and can't carry state of its own.
QStringList capturedMessages;

void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedMessages.append(message);
}

// Counts the unknown-widget messages that one call gives.
int unknownWidgetMessages(const Meta &meta, Meta::WidgetType *widget)
{
    // Messages of an earlier row must not count for this call.
    capturedMessages.clear();
    // While this handler is installed the test framework's own one sees nothing, so it stays in
    // place for this one call.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    *widget = meta.widgetType();
    qInstallMessageHandler(previous);
    // filter() keeps entries that contain the text, so the quoted code behind it doesn't matter
    // and other messages aren't counted.
    return int(capturedMessages.filter(QStringLiteral("Unknown widget type recognized")).size());
}

} // namespace

// Qt Test runs the private slots in the order of their declaration; a _data slot isn't a test of
// its own but supplies the rows of its partner.
class TestPropertyMetaInformation : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decoding_data();
    void decoding();
    void typeLetters_data();
    void typeLetters();
    void widgetCodes_data();
    void widgetCodes();
    void unknownWidgetMessageText();
    void equalityAndMapConversion();
};

// The rows include the lengths at which a further part starts to count: 5 characters for access,
// 11 for the widget code, 13 for the hint. A string that ends earlier gives the unknown or zero
// value of that part.
void TestPropertyMetaInformation::decoding_data()
{
    QTest::addColumn<QString>("meta");
    QTest::addColumn<Meta::PropertyType>("type");
    // access of factory technician, technician, administrator, user
    QTest::addColumn<QList<int>>("access");
    // The digit behind the point, not a number of digits: 12.3 gives 3 and .2 gives 2.
    QTest::addColumn<int>("precision");
    QTest::addColumn<Meta::WidgetType>("widget");
    // Tells a code that is absent, which is silent, from one that is present but unrecognised,
    // which is logged once.
    QTest::addColumn<int>("widgetMessages");
    // A plain number, since a row may expect several hint bits together.
    QTest::addColumn<int>("uiHints");
    // Validity doesn't depend on a known type: the rows with X and E expect UnknownType and still
    // true.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("number");

    const QList<int> none{0, 0, 0, 0};
    // What xxxr decodes to: 3 for each x and 1 for r. A w gives 2 and an underscore 0.
    const QList<int> serviceRw{3, 3, 3, 1};

    QTest::newRow("empty") << "" << Meta::UnknownType << none << 0 << Meta::UnknownWidget << 0
                           << int(Meta::InvalidUiHints) << false << false;
    // The type letter counts already, but the three x aren't read without the fourth access
    // letter, so the levels stay 0.
    QTest::newRow("four characters have no access") << "fxxx" << Meta::Float << none << 0
                           << Meta::UnknownWidget << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("five characters") << "fxxxr" << Meta::Float << serviceRw << 0
                           << Meta::UnknownWidget << 0 << int(Meta::InvalidUiHints) << true << true;
    // The format 3.1_ is complete and gives precision 1, while half a widget code is treated as
    // none and logs nothing.
    QTest::newRow("ten characters have no widget") << "fxxxr3.1_T" << Meta::Float << serviceRw << 1
                           << Meta::UnknownWidget << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("float one decimal") << "fxxxr3.1_TS" << Meta::Float << serviceRw << 1
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("celsius one decimal") << "Cxxxr2.1_TS" << Meta::FloatCelsius << serviceRw << 1
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("fahrenheit no point") << "Fxxxr1___TL" << Meta::FloatFahrenheit << serviceRw << 0
                           << Meta::Label << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("point without decimals") << "fxxxr2.__TS" << Meta::Float << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    // A second digit behind the point spoils the whole format, so the result is 0 and neither 1
    // nor 12.
    QTest::newRow("two decimals do not match") << "fxxxr3.12TS" << Meta::Float << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("point first") << "fxxxr.2__TS" << Meta::Float << serviceRw << 2
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("two digits point decimal") << "fxxxr12.3TS" << Meta::Float << serviceRw << 3
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("three digits do not match") << "fxxxr123_TS" << Meta::Float << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    // A blank fills the unused fourth place just as an underscore does.
    QTest::newRow("blank in format") << "fxxxr1.2 TS" << Meta::Float << serviceRw << 2
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    // Letter case matters: C is a Celsius float, c is Multichar, and for the latter the format
    // 2.1_ doesn't count, so precision is 0 instead of 1.
    QTest::newRow("lower-case c is no float") << "cxxxr2.1_TS" << Meta::Multichar << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << false;
    QTest::newRow("decimal ignores format") << "dxxxr2.1_TS" << Meta::SignedDecimal << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << true;
    // A complete code that isn't recognised, hence the one message. The w in third place lowers
    // the administrator to 2.
    QTest::newRow("unknown widget code") << "uxxwr____XY" << Meta::UnsignedDecimal
                           << QList<int>{3, 3, 2, 1} << 0 << Meta::UnknownWidget << 1
                           << int(Meta::InvalidUiHints) << true << true;
    QTest::newRow("display hint 4") << "pxxxr____TL_4" << Meta::Percentage << serviceRw << 0
                           << Meta::Label << 0 << int(Meta::DetailsViewOnly) << true << true;
    // An underscore in the hint place gives NoUiHints, which differs from the InvalidUiHints of a
    // string that ends before it.
    QTest::newRow("no display hint") << "pxxxr____TL__" << Meta::Percentage << serviceRw << 0
                           << Meta::Label << 0 << int(Meta::NoUiHints) << true << true;
    // The hint is a hexadecimal digit: b is 11, the bits 8, 2 and 1 together.
    QTest::newRow("display hints hex") << "pxxxr____TL_b" << Meta::Percentage << serviceRw << 0
                           << Meta::Label << 0 << 11 << true << true;
    QTest::newRow("twelve characters have no hints") << "pxxxr____TL_" << Meta::Percentage
                           << serviceRw << 0 << Meta::Label << 0 << int(Meta::InvalidUiHints)
                           << true << true;
    QTest::newRow("upper-case X is no type") << "Xxxxr____TS" << Meta::UnknownType << serviceRw << 0
                           << Meta::SpinBox << 0 << int(Meta::InvalidUiHints) << true << false;
    QTest::newRow("table radio") << "Exxxr____DR" << Meta::UnknownType << serviceRw << 0
                           << Meta::Radio << 0 << int(Meta::InvalidUiHints) << true << false;
    QTest::newRow("table switch") << "bxxx_1___DS" << Meta::BitField << QList<int>{3, 3, 3, 0} << 0
                           << Meta::Switch << 0 << int(Meta::InvalidUiHints) << true << false;
    // Four different letters tie each access level to its place in the string: x, w, r and _ give
    // 3, 2, 1 and 0 in that order.
    QTest::newRow("each access letter") << "sxwr_____TI" << Meta::String << QList<int>{3, 2, 1, 0}
                           << 0 << Meta::Input << 0 << int(Meta::InvalidUiHints) << true << false;
    // Access letters in upper case grant nothing, so the levels are 0 and not 3, 2, 1.
    QTest::newRow("upper-case access letters") << "sXWR_____TI" << Meta::String << none << 0
                           << Meta::Input << 0 << int(Meta::InvalidUiHints) << true << false;
}

void TestPropertyMetaInformation::decoding()
{
    QFETCH(QString, meta);
    QFETCH(Meta::PropertyType, type);
    QFETCH(QList<int>, access);
    QFETCH(int, precision);
    QFETCH(Meta::WidgetType, widget);
    QFETCH(int, widgetMessages);
    QFETCH(int, uiHints);
    QFETCH(bool, valid);
    QFETCH(bool, number);

    const Meta info(meta);
    QCOMPARE(info.meta(), meta);
    QCOMPARE(info.type(), type);
    // Same order as in the access column, which is also the order of the letters in the string.
    const QList<int> decoded{info.accessLevel(Meta::FactoryTechnicianAccess),
                             info.accessLevel(Meta::TechnicianAccess),
                             info.accessLevel(Meta::AdministratorAccess),
                             info.accessLevel(Meta::UserAccess)};
    QCOMPARE(decoded, access);
    // An access type forced from the number 7 has to give UnknownAccess in each row, even where
    // the string grants access.
    QCOMPARE(info.accessLevel(static_cast<Meta::AccessType>(7)), Meta::UnknownAccess);
    QCOMPARE(info.precision(), precision);
    // Starting from Label keeps the rows that expect UnknownWidget from passing on an initial
    // value.
    Meta::WidgetType decodedWidget = Meta::Label;
    // Has to come before the comparison of the widget, because this call fills decodedWidget.
    QCOMPARE(unknownWidgetMessages(info, &decodedWidget), widgetMessages);
    QCOMPARE(decodedWidget, widget);
    QCOMPARE(info.uiHints(), uiHints);
    QCOMPARE(info.isValid(), valid);
    QCOMPARE(info.isNumber(), number);
}

void TestPropertyMetaInformation::typeLetters_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<Meta::PropertyType>("type");
    QTest::addColumn<bool>("isFloat");
    QTest::addColumn<bool>("isInteger");

    QTest::newRow("d") << "d" << Meta::SignedDecimal << false << true;
    QTest::newRow("u") << "u" << Meta::UnsignedDecimal << false << true;
    QTest::newRow("p") << "p" << Meta::Percentage << false << true;
    // A hexadecimal value counts neither as float nor as integer, so isNumber() is false for it,
    // whereas the time letter t counts as an integer.
    QTest::newRow("x") << "x" << Meta::UnsignedHexadecimal << false << false;
    QTest::newRow("b") << "b" << Meta::BitField << false << false;
    QTest::newRow("c") << "c" << Meta::Multichar << false << false;
    QTest::newRow("s") << "s" << Meta::String << false << false;
    QTest::newRow("T") << "T" << Meta::UnixTime << false << false;
    QTest::newRow("t") << "t" << Meta::HmsTime << false << true;
    QTest::newRow("I") << "I" << Meta::IpAddress << false << false;
    QTest::newRow("f") << "f" << Meta::Float << true << false;
    QTest::newRow("F") << "F" << Meta::FloatFahrenheit << true << false;
    QTest::newRow("C") << "C" << Meta::FloatCelsius << true << false;
    QTest::newRow("M") << "M" << Meta::MacAddress << false << false;
    QTest::newRow("D") << "D" << Meta::UnknownType << false << false;
    // U+0164 has the low byte 0x64, which is the letter d. Cutting the character to eight bits
    // would turn it into SignedDecimal.
    QTest::newRow("non-Latin-1") << QString(QChar(0x0164)) << Meta::UnknownType << false << false;
}

void TestPropertyMetaInformation::typeLetters()
{
    QFETCH(QString, letter);
    QFETCH(Meta::PropertyType, type);
    QFETCH(bool, isFloat);
    QFETCH(bool, isInteger);

    // The suffix makes eleven characters with an empty format and a known widget, so the rows
    // differ in the type letter alone.
    const Meta info(letter + QStringLiteral("xxxr____TL"));
    QCOMPARE(info.type(), type);
    QCOMPARE(info.isFloat(), isFloat);
    QCOMPARE(info.isInteger(), isInteger);
    QCOMPARE(info.isNumber(), isFloat || isInteger);
}

void TestPropertyMetaInformation::widgetCodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<Meta::WidgetType>("widget");

    // DR, IM and IR share one widget. The last two rows are complete codes that aren't recognised:
    // ts shows that case matters, and __ is not taken as an absent code.
    const QList<QPair<const char *, Meta::WidgetType>> codes{
        {"TL", Meta::Label},        {"TI", Meta::Input},          {"TS", Meta::SpinBox},
        {"TC", Meta::Counter},      {"LT", Meta::Temperature},    {"LL", Meta::Level},
        {"LP", Meta::PowerIndicator}, {"RG", Meta::Gauge},        {"RP", Meta::Pie},
        {"DR", Meta::Radio},        {"IM", Meta::Radio},          {"IR", Meta::Radio},
        {"DX", Meta::CheckBox},     {"DB", Meta::Button},         {"DO", Meta::OnOffStandby},
        {"DC", Meta::ConfirmButton}, {"DS", Meta::Switch},
        {"ts", Meta::UnknownWidget}, {"__", Meta::UnknownWidget},
    };
    for (const auto &[code, widget] : codes)
        QTest::newRow(code) << QString::fromLatin1(code) << widget;
}

void TestPropertyMetaInformation::widgetCodes()
{
    QFETCH(QString, code);
    QFETCH(Meta::WidgetType, widget);

    Meta::WidgetType decoded = Meta::Label;
    // The prefix is nine characters long, which puts the code at the tenth and eleventh place.
    const int messages = unknownWidgetMessages(Meta(QStringLiteral("uxxxr____") + code), &decoded);
    QCOMPARE(decoded, widget);
    QCOMPARE(messages, widget == Meta::UnknownWidget ? 1 : 0);
}

void TestPropertyMetaInformation::unknownWidgetMessageText()
{
    // Checks the full text and the message type, which the counting helper leaves out. The
    // expectation must be set before the call, and the test fails if the message doesn't come.
    QTest::ignoreMessage(QtInfoMsg, "Unknown widget type recognized: 'XY'.");
    QCOMPARE(Meta(QStringLiteral("uxxwr____XY")).widgetType(), Meta::UnknownWidget);
}

void TestPropertyMetaInformation::equalityAndMapConversion()
{
    const Meta a(QStringLiteral("fxxxr3.1_TS"));
    QVERIFY(a == Meta(QStringLiteral("fxxxr3.1_TS")));
    // One digit of the format is enough to make two objects differ.
    QVERIFY(a != Meta(QStringLiteral("fxxxr3.2_TS")));

    // Variants compare through the registered equality.
    QCOMPARE(QVariant::fromValue(a), QVariant::fromValue(Meta(QStringLiteral("fxxxr3.1_TS"))));
    QVERIFY(QVariant::fromValue(a) != QVariant::fromValue(Meta(QStringLiteral("dxxxr"))));

    // The map form has the single key meta, and the two conversions below have to undo each other.
    const QVariantMap map{{QStringLiteral("meta"), QStringLiteral("fxxxr3.1_TS")}};
    QCOMPARE(QVariant::fromValue(a).value<QVariantMap>(), map);
    QCOMPARE(QVariant(map).value<Meta>(), a);
    // A map without the key gives an empty string; QString treats null and empty as equal here.
    QCOMPARE(Meta::fromMap({}).meta(), QString());
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPropertyMetaInformation)
#include "tst_propertymetainformation.moc"
