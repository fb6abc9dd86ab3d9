/*
 * Checks how HibcCode splits a HIBC barcode text into labeler, item code and a map of the
 * secondary data, and which texts it refuses. One table feeds hand-written codes straight to the
 * class and compares the map as JSON text. The other takes the longer road: an external encoder
 * draws each code as an image, an external scanner reads it back, and the scanned text goes to
 * HibcCode. The second road is skipped where either tool is missing.
 */
#include "hibccode.h"
#include "testprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// QJsonObject keeps its keys sorted and the compact form has no blanks, so equal maps give equal
// bytes. Expected texts must therefore list their keys alphabetically; an empty map gives "{}".
QByteArray compact(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

} // namespace

class TestHibcCode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs a test with its table by the "_data" suffix and runs it once for each row.
    // Rename both together, or the test finds no columns to fetch.
    void parse_data();
    void parse();
    void printedAndScanned_data();
    void printedAndScanned();
};

void TestHibcCode::parse_data()
{
    // Rows stream their values in this column order, and QFETCH in parse() needs the same names
    // and types.
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("labeler");
    QTest::addColumn<QString>("itemCode");
    QTest::addColumn<QByteArray>("parsed");

    // "+A99912341/" splits into the flag "+", labeler A999, item 1234 and the unit digit 1, which
    // goes into neither. After "$$", 5 selects YYJJJ, 20051 is the date, 12345 the lot and the
    // last character X the checksum.
    QTest::newRow("$$ date YYJJJ and lot") << QStringLiteral("+A99912341/$$52005112345X") << true
                                           << QStringLiteral("A999") << QStringLiteral("1234")
                                           << QByteArray(R"({"checksum":"X","date":"20051","dateformat":"YYJJJ","lot":"12345"})");
    // Same digits as above: the "+" after "$$" alone turns the lot into a serial.
    QTest::newRow("$$+ date and serial") << QStringLiteral("+A99912341/$$+52005112345X") << true
                                         << QStringLiteral("A999") << QStringLiteral("1234")
                                         << QByteArray(R"({"checksum":"X","date":"20051","dateformat":"YYJJJ","serial":"12345"})");
    // MMYY has no selecting digit of its own. The 1 already belongs to the month, so the date is
    // 1225 and not 225.
    QTest::newRow("MMYY keeps its first digit") << QStringLiteral("+A99912341/$$1225LOT7Q") << true
                                                << QStringLiteral("A999") << QStringLiteral("1234")
                                                << QByteArray(R"({"checksum":"Q","date":"1225","dateformat":"MMYY","lot":"LOT7"})");
    QTest::newRow("MMDDYY") << QStringLiteral("+A99912341/$$+2123124SN9Z") << true << QStringLiteral("A999")
                            << QStringLiteral("1234")
                            << QByteArray(R"({"checksum":"Z","date":"123124","dateformat":"MMDDYY","serial":"SN9"})");
    QTest::newRow("YYMMDD") << QStringLiteral("+A99912341/$$3241231L1Z") << true << QStringLiteral("A999")
                            << QStringLiteral("1234")
                            << QByteArray(R"({"checksum":"Z","date":"241231","dateformat":"YYMMDD","lot":"L1"})");
    // The 4 is dropped, the next eight digits 24123123 are date and hour, and 01 stays as the
    // serial with its leading zero.
    QTest::newRow("YYMMDDHH") << QStringLiteral("+A99912341/$$+42412312301Z") << true << QStringLiteral("A999")
                              << QStringLiteral("1234")
                              << QByteArray(R"({"checksum":"Z","date":"24123123","dateformat":"YYMMDDHH","serial":"01"})");
    QTest::newRow("YYJJJHH") << QStringLiteral("+A99912341/$$624032233Z") << true << QStringLiteral("A999")
                             << QStringLiteral("1234")
                             << QByteArray(R"({"checksum":"Z","date":"2403223","dateformat":"YYJJJHH","lot":"3"})");
    // A 7 announces that no date follows; the map then lacks both date keys instead of holding
    // empty ones.
    QTest::newRow("$$7 no date") << QStringLiteral("+A99912341/$$+7SN55X") << true << QStringLiteral("A999")
                                 << QStringLiteral("1234") << QByteArray(R"({"checksum":"X","serial":"SN55"})");
    QTest::newRow("$+ serial only") << QStringLiteral("+A99912341/$+SN1Y") << true << QStringLiteral("A999")
                                    << QStringLiteral("1234") << QByteArray(R"({"checksum":"Y","serial":"SN1"})");
    QTest::newRow("$ lot only") << QStringLiteral("+A99912341/$LOT1Y") << true << QStringLiteral("A999")
                                << QStringLiteral("1234") << QByteArray(R"({"checksum":"Y","lot":"LOT1"})");
    QTest::newRow("no flag: date and lot") << QStringLiteral("+A99912341/24032ABC9") << true
                                           << QStringLiteral("A999") << QStringLiteral("1234")
                                           << QByteArray(R"({"checksum":"9","date":"24032","dateformat":"YYJJJ","lot":"ABC"})");
    // With X taken as the checksum only four characters are left. They become the date as they
    // are, still labelled YYJJJ, and there is no lot key.
    QTest::newRow("no flag: short date") << QStringLiteral("+A99912341/2403X") << true << QStringLiteral("A999")
                                         << QStringLiteral("1234")
                                         << QByteArray(R"({"checksum":"X","date":"2403","dateformat":"YYJJJ"})");
    // Nothing after the slash is still valid, and the map holds empty values here, unlike the next
    // rows, whose map has no keys.
    QTest::newRow("ends after slash") << QStringLiteral("+A99912341/") << true << QStringLiteral("A999")
                                      << QStringLiteral("1234")
                                      << QByteArray(R"({"checksum":"","date":"","dateformat":"YYJJJ"})");
    // From here to "$$$" the primary part is good, so the code stays valid although its secondary
    // part yields nothing, not even a checksum.
    QTest::newRow("+ without flag") << QStringLiteral("+A99912341/+SN1Y") << true << QStringLiteral("A999")
                                    << QStringLiteral("1234") << QByteArray("{}");
    QTest::newRow("$$ unknown date form") << QStringLiteral("+A99912341/$$8123X") << true << QStringLiteral("A999")
                                          << QStringLiteral("1234") << QByteArray("{}");
    QTest::newRow("$$ alone") << QStringLiteral("+A99912341/$$X") << true << QStringLiteral("A999")
                              << QStringLiteral("1234") << QByteArray("{}");
    QTest::newRow("$$$") << QStringLiteral("+A99912341/$$$5200511X") << true << QStringLiteral("A999")
                         << QStringLiteral("1234") << QByteArray("{}");
    // The literal is split only to set the unit digit apart; the compiler joins both pieces. 18
    // item digits plus the unit digit make 19.
    QTest::newRow("18-digit product") << QStringLiteral("+B123123456789012345678" "1/$+S1C") << true
                                      << QStringLiteral("B123") << QStringLiteral("123456789012345678")
                                      << QByteArray(R"({"checksum":"C","serial":"S1"})");
    // Refusals.
    QTest::newRow("no leading +") << QStringLiteral("A99912341/$+SN1Y") << false << QString() << QString()
                                  << QByteArray("{}");
    QTest::newRow("letters in product") << QStringLiteral("+A9991X341/$+SN1Y") << false << QString() << QString()
                                        << QByteArray("{}");
    QTest::newRow("no unit digit") << QStringLiteral("+A999/$+SN1Y") << false << QString() << QString()
                                   << QByteArray("{}");
    QTest::newRow("no slash") << QStringLiteral("+A99912341$+SN1Y") << false << QString() << QString()
                              << QByteArray("{}");
    // 20 digits stand between labeler and slash, one more than in the accepted 18-digit row.
    QTest::newRow("20-digit product") << QStringLiteral("+A99912345678901234567890/$+S1C") << false << QString()
                                      << QString() << QByteArray("{}");
    // U+0661 and U+0662 are Arabic-Indic digits, which QChar::isDigit() accepts, so a check by
    // that alone would let this code through.
    QTest::newRow("non-ASCII digit") << QStringLiteral("+A999\u0661\u06622341/$+SN1Y") << false << QString()
                                     << QString() << QByteArray("{}");
    QTest::newRow("empty") << QString() << false << QString() << QString() << QByteArray("{}");
}

void TestHibcCode::parse()
{
    QFETCH(QString, code);
    QFETCH(bool, valid);
    QFETCH(QString, labeler);
    QFETCH(QString, itemCode);
    QFETCH(QByteArray, parsed);
    const HibcCode hibc(code);
    QCOMPARE(hibc.isValid(), valid);
    // The text is kept as given, even when it is refused.
    QCOMPARE(hibc.code(), code);
    QCOMPARE(hibc.labeler(), labeler);
    QCOMPARE(hibc.itemCode(), itemCode);
    // The parsed column of refused rows is not compared, but parse() is still called on them
    // below, so it must cope with an invalid code.
    if (valid)
        QCOMPARE(compact(hibc.parse()), parsed);
    // A copy answers alike, and parsing twice gives the same.
    const HibcCode copy = hibc;
    QCOMPARE(copy.parse(), hibc.parse());
}

// Codes printed by a real HIBC encoder (zint adds "+" and the check
// character) and read back by a real scanner library (zbar).
void TestHibcCode::printedAndScanned_data()
{
    QTest::addColumn<QString>("symbology");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("itemCode");
    // Names the map entry, serial or lot, that must hold the number.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("number");
    for (const QString &symbology : {QStringLiteral("HIBC128"), QStringLiteral("HIBC39"), QStringLiteral("HIBCQR")}) {
        // Starts a row tagged with symbology and name and fills the first column, so each call
        // streams only the other four. The return type must be a reference: QTestData cannot be
        // copied.
        const auto row = [&](const char *name) -> QTestData & {
            return QTest::addRow("%s %s", qPrintable(symbology), name) << symbology;
        };
        row("date and serial") << QStringLiteral("A99957101000101/$$+52005112345") << QStringLiteral("5710100010")
                               << QStringLiteral("serial") << QStringLiteral("12345");
        // K123 is the labeler; 4412345 splits into item 441234 and unit digit 5.
        row("serial only") << QStringLiteral("K1234412345/$+PLATE77") << QStringLiteral("441234")
                           << QStringLiteral("serial") << QStringLiteral("PLATE77");
        row("no date, serial") << QStringLiteral("Z0011001/$$+7SN-9") << QStringLiteral("100")
                               << QStringLiteral("serial") << QStringLiteral("SN-9");
        row("lot, refused by plates") << QStringLiteral("A99912341/$$3261231LOT5") << QStringLiteral("1234")
                                      << QStringLiteral("lot") << QStringLiteral("LOT5");
    }
}

void TestHibcCode::printedAndScanned()
{
    QFETCH(QString, symbology);
    QFETCH(QString, data);
    QFETCH(QString, itemCode);
    QFETCH(QString, key);
    QFETCH(QString, number);
    const QString zint = QStandardPaths::findExecutable(QStringLiteral("zint"));
    const QString zbarimg = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    if (zint.isEmpty() || zbarimg.isEmpty())
        QSKIP("zint or zbarimg missing (tools/deps.sh --tests installs them)");
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("code.png"));
    TestProcess encoder;
    // Arguments go as a list, not through a shell, which could expand the "$" in the data.
    encoder.start(zint, {QStringLiteral("--barcode=") + symbology, QStringLiteral("--data=") + data,
                         QStringLiteral("--output=") + image});
    QVERIFY(encoder.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(encoder.exitCode(), 0);
    TestProcess scanner;
    // Raw output leaves out the symbology name zbarimg otherwise puts before the text, which would
    // upset the length check below.
    scanner.start(zbarimg, {QStringLiteral("--quiet"), QStringLiteral("--raw"), QStringLiteral("--nodbus"), image});
    QVERIFY(scanner.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(scanner.exitCode(), 0);
    QString scanned = QString::fromUtf8(scanner.readAllStandardOutput());
    // Only the line end goes: a check character may be a blank.
    while (scanned.endsWith(QLatin1Char('\n')) || scanned.endsWith(QLatin1Char('\r')))
        scanned.chop(1);

    // The encoder's text: the flag, our data, its check character.
    QCOMPARE(scanned.size(), data.size() + 2);
    // Together with the length this leaves exactly one character after the data.
    // "A99912341/$$3261231LOT5" has 23 characters, so 25 are scanned.
    QVERIFY(scanned.startsWith(QLatin1Char('+') + data));
    const HibcCode hibc(scanned);
    QVERIFY(hibc.isValid());
    QCOMPARE(hibc.itemCode(), itemCode);
    const QVariantMap parsed = hibc.parse();
    // A missing key reads as an empty string, which no row expects.
    QCOMPARE(parsed.value(key).toString(), number);
    // The check character is not computed here: the map must return whatever the encoder appended,
    // a blank included.
    QCOMPARE(parsed.value(QStringLiteral("checksum")).toString(), scanned.right(1));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHibcCode)
#include "tst_hibccode.moc"
