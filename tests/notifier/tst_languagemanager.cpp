/*
 * Checks which catalogue the language manager picks for a system locale, how it switches and
 * announces languages and how it formats dates. The program has two roles, told apart in main() by
 * an environment variable: it is normally the test runner, but languageFromSystemLocale() starts
 * the same executable again with the variable set. That child builds a manager, prints what it
 * chose as tagged lines and ends, and the parent compares the lines. The catalogue folders are
 * made in a temporary directory by catalogueDirectory(), mostly from copies of the shipped files.
 */
#include "checkedtranslator.h"
#include "languagemanager.h"
#include "testprocess.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <ctime>

namespace {

// Set in a child process of this test: the manager is built there from the
// system locale of LANG, and what it chose is written to standard output.
const char kProbeVariable[] = "ZVX_LANGUAGE_PROBE_DIRS";

// Passes on warnings alone, with a tag, so that the parent can search them in the same output as
// the results.
void probeMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        std::printf("WARNING %s\n", qPrintable(message));
}

int runProbe(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Has to be installed before the manager is built, since the language is chosen then and the
    // warnings of that choice must reach the output.
    qInstallMessageHandler(probeMessages);
    // The parent joins the directories with the same semicolon.
    const QStringList directories = qEnvironmentVariable(kProbeVariable).split(QLatin1Char(';'));
    LanguageManager manager(directories);
    std::printf("LANGUAGE %s\n", qPrintable(manager.currentLanguage()));
    // Without a translation Qt gives back the source text, so Quit appears both for English and
    // for no language. The LANGUAGE line tells the two apart.
    std::printf("TEXT %s\n", qPrintable(QCoreApplication::translate("SystemTrayPrivate", "Quit")));
    std::printf("EVENT %s\n",
                qPrintable(LanguageManager::translate(QStringLiteral("tray icon"), QStringLiteral("INFOEVENT"),
                                                      QString())));
    return 0;
}

QString shippedCatalogue(const QString &code)
{
    return TestSupport::buildDir() + QStringLiteral("/bin/i18n/ZorvexNotifier/%1.qm").arg(code);
}

// A catalogue file with the magic number and nothing else: it loads, empty.
const QByteArray kEmptyCatalogue = QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");

} // namespace

// Language choice from the system locale, in child processes with their own
// LANG; switching, signals and the formatting methods in this process.
class TestLanguageManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void shippedCataloguesTranslate_data();
    void shippedCataloguesTranslate();
    void languageFromSystemLocale_data();
    void languageFromSystemLocale();
    void locateTranslationDirectory();
    void switchingLanguage();
    void formatting_data();
    void formatting();
    void missingTranslationIsReported();

private:
    QString catalogueDirectory(const QStringList &files);
    QTemporaryDir m_scratch;
    // Number of the directory made last; it gives each call of catalogueDirectory() a folder of
    // its own.
    int m_dirs = 0;
};

void TestLanguageManager::initTestCase()
{
    // The catalogues of kind de and en are copied from these two files. If this function fails, Qt
    // Test doesn't run the other test functions.
    QVERIFY(QFile::exists(shippedCatalogue(QStringLiteral("en_GB"))));
    QVERIFY(QFile::exists(shippedCatalogue(QStringLiteral("de_DE"))));
    // Five hours behind UTC all year: conversions to local time show.
    qputenv("TZ", "EST5");
    // Makes the C library take over the changed variable; otherwise local times could still follow
    // the former zone.
    tzset();
}

// files: "<name>=<de|en|empty|garbage>"
QString TestLanguageManager::catalogueDirectory(const QStringList &files)
{
    // The first call gives set1. A fresh folder each time keeps one row from seeing the files of
    // another, and the slash at the end lets a file name be appended directly.
    const QString dir = m_scratch.filePath(QStringLiteral("set%1/ZorvexNotifier/").arg(++m_dirs));
    QDir().mkpath(dir);
    for (const QString &file : files) {
        // For de_AT.qm=de the name is de_AT.qm and the kind is de, so German texts can stand under
        // the name of another language.
        const QString name = file.section(QLatin1Char('='), 0, 0);
        const QString kind = file.section(QLatin1Char('='), 1, 1);
        const QString target = dir + name;
        if (kind == QLatin1String("de") || kind == QLatin1String("en")) {
            QFile::copy(shippedCatalogue(kind == QLatin1String("de") ? QStringLiteral("de_DE") : QStringLiteral("en_GB")),
                        target);
        } else {
            // The file is closed, and its content written out, when this object leaves the block,
            // before a manager can read it.
            QFile out(target);
            out.open(QIODevice::WriteOnly);
            // A kind other than de, en or empty gives a file that is no catalogue.
            out.write(kind == QLatin1String("empty") ? kEmptyCatalogue : QByteArray("not a catalogue"));
        }
    }
    return dir;
}

void TestLanguageManager::shippedCataloguesTranslate_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("de menu") << "de_DE" << "SystemTrayPrivate" << "Sign in" << "Anmelden";
    QTest::newRow("de tooltip") << "de_DE" << "SystemTrayPrivate" << "Cloud connected" << "Cloud verbunden";
    QTest::newRow("de event") << "de_DE" << "tray icon" << "ERROREVENT" << "Ein Gerät meldet einen Fehler";
    // Event texts are looked up by a key, so English needs a catalogue too: INFOEVENT has to
    // become a sentence, while a menu text is its own English source.
    QTest::newRow("en info") << "en_GB" << "tray icon" << "INFOEVENT" << "All devices are running normally";
    QTest::newRow("en warning") << "en_GB" << "tray icon" << "WARNINGEVENT" << "A device reports a warning";
    QTest::newRow("en error") << "en_GB" << "tray icon" << "ERROREVENT" << "A device reports an error";
    QTest::newRow("en tooltip") << "en_GB" << "SystemTrayPrivate" << "Not authorised" << "Not authorised";
}

void TestLanguageManager::shippedCataloguesTranslate()
{
    QFETCH(QString, code);
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, expected);
    CheckedTranslator translator;
    QVERIFY(translator.load(shippedCatalogue(code)));
    // Asks the translator without installing it, so the answer comes from this one file and isn't
    // replaced by the source text when a translation is lacking.
    QCOMPARE(translator.translate(context.toUtf8(), source.toUtf8()), expected);
}

void TestLanguageManager::languageFromSystemLocale_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QStringList>("directories"); // "files:<list>" or a literal path
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("quitText");
    // Each entry is the beginning of a warning that must appear. Further warnings are accepted,
    // except where the list is empty: then there must be none.
    QTest::addColumn<QStringList>("warnings");

    const QString notAvailable = QStringLiteral("System language not available, try alternatives");
    const QString noFallback = QStringLiteral("No fallbacks in same locale, use en_GB as default");
    QTest::newRow("system language") << "de_DE.UTF-8" << QStringList{"files:de_DE.qm=de,en_GB.qm=en"} << "de_DE"
                                     << "Beenden" << QStringList{};
    // Both files share the letters de with de_CH. De_AT wins because it sorts first, although it
    // is listed second here.
    QTest::newRow("same first letters, ascending") << "de_CH.UTF-8" << QStringList{"files:de_DE.qm=de,de_AT.qm=de"}
                                                   << "de_AT" << "Beenden" << QStringList{notAvailable};
    // No catalogue begins with fr, so after the search for a relative the default en_GB is used,
    // which gives the second warning.
    QTest::newRow("english fallback") << "fr_FR.UTF-8" << QStringList{"files:de_DE.qm=de,en_GB.qm=en"} << "en_GB"
                                      << "Quit" << QStringList{notAvailable, noFallback};
    // Here en_GB is found as a relative of en_US and not as the default, so the row lists just the
    // first warning.
    QTest::newRow("other english") << "en_US.UTF-8" << QStringList{"files:de_DE.qm=de,en_GB.qm=en"} << "en_GB"
                                   << "Quit" << QStringList{notAvailable};
    // German isn't taken for a French system: the language stays empty and the text untranslated.
    QTest::newRow("no fallback at all") << "fr_FR.UTF-8" << QStringList{"files:de_DE.qm=de"} << "" << "Quit"
                                        << QStringList{notAvailable, noFallback,
                                                       QStringLiteral("Language \"en_GB\" is not available.")};
    // The German file loads but holds nothing, so de_DE counts as unavailable and the choice goes
    // on to the default.
    QTest::newRow("empty catalogue is never offered")
        << "de_DE.UTF-8" << QStringList{"files:de_DE.qm=empty,en_GB.qm=en"} << "en_GB" << "Quit"
        << QStringList{QStringLiteral("Failed loading because language is empty from"), notAvailable, noFallback};
    // This file can't be loaded at all, which has a message of its own; the result is en_GB as
    // well.
    QTest::newRow("unreadable catalogue") << "de_DE.UTF-8" << QStringList{"files:de_DE.qm=garbage,en_GB.qm=en"}
                                          << "en_GB" << "Quit"
                                          << QStringList{QStringLiteral("Failed loading language from"), notAvailable};
    // A name in upper case isn't taken as en_GB. Quit would look the same in English, so it is the
    // empty language that shows it.
    QTest::newRow("upper-case file name") << "en_GB.UTF-8" << QStringList{"files:EN_GB.QM=en"} << "" << "Quit"
                                          << QStringList{QStringLiteral("Language \"en_GB\" is not available.")};
    // The missing path comes first, so the German catalogue in the second directory is never
    // reached.
    QTest::newRow("missing directory stops the search")
        << "de_DE.UTF-8" << QStringList{"/nonexistent/ZorvexNotifier/", "files:de_DE.qm=de"} << "" << "Quit"
        << QStringList{QStringLiteral("The path \"/nonexistent/ZorvexNotifier/\" doesn't exist."), notAvailable};
    // The choice is made after both directories have been read; otherwise en_GB from the first
    // would be taken as a replacement, with a warning.
    QTest::newRow("later directories add languages")
        << "de_DE.UTF-8" << QStringList{"files:en_GB.qm=en", "files:de_DE.qm=de"} << "de_DE" << "Beenden"
        << QStringList{};
}

void TestLanguageManager::languageFromSystemLocale()
{
    QFETCH(QString, lang);
    QFETCH(QStringList, directories);
    QFETCH(QString, language);
    QFETCH(QString, quitText);
    QFETCH(QStringList, warnings);

    QStringList paths;
    // mid(6) cuts off "files:". What remains, such as de_DE.qm=de,en_GB.qm=en, is split at the
    // commas into the files of one directory.
    for (const QString &entry : directories)
        paths << (entry.startsWith(QLatin1String("files:")) ? catalogueDirectory(entry.mid(6).split(QLatin1Char(',')))
                                                             : entry);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited value of one of these could take precedence over LANG and hide the locale of
    // the row.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), lang);
    // This variable is what makes the child run the probe instead of the tests.
    env.insert(QString::fromLatin1(kProbeVariable), paths.join(QLatin1Char(';')));
    TestProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    // The list is searched for a whole line, so an empty language matches only a LANGUAGE line
    // with nothing behind the blank.
    QVERIFY2(lines.contains(QStringLiteral("LANGUAGE ") + language), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("TEXT ") + quitText), qPrintable(lines.join('\n')));
    const QString all = lines.join(QLatin1Char('\n'));
    // Searched as part of the joined text, since a message may go on after the expected words, for
    // example with a path.
    for (const QString &warning : warnings)
        QVERIFY2(all.contains(QStringLiteral("WARNING ") + warning), qPrintable(warning + QLatin1String("\n") + all));
    // The system language found at once gives no warning at all.
    if (warnings.isEmpty())
        QVERIFY2(!all.contains(QLatin1String("WARNING")), qPrintable(all));
}

void TestLanguageManager::locateTranslationDirectory()
{
    const QString base = m_scratch.filePath(QStringLiteral("program"));
    QDir().mkpath(base);
    // No candidate exists yet, so the base directory itself is returned, with a warning.
    QTest::ignoreMessage(QtWarningMsg, "The directory containing the translation files could not be located.");
    QCOMPARE(LanguageManager::locateTranslationDirectory(base), base);
    // The candidates in their order; the path is not cleaned.
    QDir().mkpath(m_scratch.filePath(QStringLiteral("src/i18n")));
    QCOMPARE(LanguageManager::locateTranslationDirectory(base), base + QStringLiteral("/../src/i18n"));
    // The directories are created from the least to the most preferred, so each new one has to win
    // over those that already exist: src, then install, then the one beside the program.
    QDir().mkpath(m_scratch.filePath(QStringLiteral("install/i18n")));
    QCOMPARE(LanguageManager::locateTranslationDirectory(base), base + QStringLiteral("/../install/i18n"));
    QDir().mkpath(base + QStringLiteral("/i18n"));
    QCOMPARE(LanguageManager::locateTranslationDirectory(base), base + QStringLiteral("/./i18n"));
}

void TestLanguageManager::switchingLanguage()
{
    const QString dir = catalogueDirectory({QStringLiteral("de_DE.qm=de"), QStringLiteral("en_GB.qm=en")});
    LanguageManager manager(dir);
    QCOMPARE(LanguageManager::instance(), &manager);
    // The spies start after construction, so signals sent while the manager was being built aren't
    // counted.
    QSignalSpy changed(&manager, &LanguageManager::languageChanged);
    QSignalSpy available(&manager, &LanguageManager::availableLanguagesChanged);

    manager.setLanguage(QStringLiteral("de_DE"));
    QCOMPARE(manager.currentLanguage(), QStringLiteral("de_DE"));
    QCOMPARE(manager.property("currentLanguage").toString(), QStringLiteral("de_DE"));
    QCOMPARE(QCoreApplication::translate("SystemTrayPrivate", "Sign out"), QStringLiteral("Abmelden"));
    // Switching also changes the default locale of the application, which a QLocale without
    // arguments reads.
    QCOMPARE(QLocale().name(), QStringLiteral("de_DE"));
    // The same language again: reinstalled, announced again.
    manager.setLanguage(QStringLiteral("de_DE"));
    // One signal for each of the two calls, though the language didn't change on the second.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(QCoreApplication::translate("SystemTrayPrivate", "Sign out"), QStringLiteral("Abmelden"));

    QTest::ignoreMessage(QtWarningMsg, "Language \"fr_FR\" is not available.");
    manager.setLanguage(QStringLiteral("fr_FR"));
    // A language that isn't available changes nothing: there is no third signal and German stays
    // current.
    QCOMPARE(changed.size(), 2);
    QCOMPARE(manager.currentLanguage(), QStringLiteral("de_DE"));

    manager.setLanguage(QStringLiteral("en_GB"));
    QCOMPARE(QCoreApplication::translate("SystemTrayPrivate", "Sign out"), QStringLiteral("Sign out"));
    QCOMPARE(LanguageManager::translate(QStringLiteral("tray icon"), QStringLiteral("WARNINGEVENT"), QString()),
             QStringLiteral("A device reports a warning"));
    // The answer comes as a languageChanged signal with the code as its first argument.
    manager.requestCurrentLanguage();
    QCOMPARE(changed.last().at(0).toString(), QStringLiteral("en_GB"));

    manager.requestAvailableLanguages();
    manager.setCultures({QStringLiteral("xx")});
    // The request and setCultures() together give two signals. Both carry the languages found in
    // the directory, so xx doesn't get in.
    QCOMPARE(available.size(), 2);
    for (const auto &arguments : available)
        QCOMPARE(arguments.at(0).toStringList(), (QStringList{"de_DE", "en_GB"}));

    // A second manager loads, but the first stays the registered one.
    {
        LanguageManager second(dir);
        QCOMPARE(LanguageManager::instance(), &manager);
    }
    // The second manager has been destroyed at the end of the block; the text must still be the
    // English one.
    QCOMPARE(QCoreApplication::translate("SystemTrayPrivate", "Sign out"), QStringLiteral("Sign out"));
}

void TestLanguageManager::formatting_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("argument");
    QTest::addColumn<QString>("expected");

    const QDateTime utcMidnight(QDate(2026, 3, 9), QTime(0, 0), Qt::UTC);
    const QDateTime utcAfternoon(QDate(2026, 3, 9), QTime(14, 5), Qt::UTC);
    const QDateTime utcEarly(QDate(2026, 3, 9), QTime(2, 0), Qt::UTC);
    QTest::newRow("date") << "localDateString" << QVariant(QDate(2026, 3, 9)) << "09.03.26";
    QTest::newRow("invalid date") << "localDateString" << QVariant(QDate()) << "";
    QTest::newRow("time") << "localTimeString" << QVariant(QTime(14, 5)) << "14:05";
    QTest::newRow("invalid time") << "localTimeString" << QVariant(QTime()) << "";
    // In local time this would be 19:00 on 8 March. A time of exactly midnight is taken as a plain
    // date instead: it isn't converted, and no time is shown.
    QTest::newRow("utc midnight stays on its date") << "localDateTimeString" << QVariant(utcMidnight) << "09.03.26";
    // 14:05 UTC less five hours is 09:05 on the same day.
    QTest::newRow("utc converted to local") << "localDateTimeString" << QVariant(utcAfternoon) << "09.03.26 09:05";
    QTest::newRow("null date and time") << "localDateTimeString" << QVariant(QDateTime()) << "";
    // 02:00 UTC is 21:00 of the day before, so the date itself changes to 8 March.
    QTest::newRow("date of utc value") << "localDateStringFromDateTime" << QVariant(utcEarly) << "08.03.26";
    QTest::newRow("time of utc value") << "localTimeStringFromDateTime" << QVariant(utcAfternoon) << "09:05";
    QTest::newRow("iso date") << "localDateStringFromIsoString" << QVariant(QStringLiteral("2026-03-09")) << "09.03.26";
    QTest::newRow("not an iso date") << "localDateStringFromIsoString" << QVariant(QStringLiteral("9 March")) << "";
    // The text names no zone and is read as UTC, which again gives 09:05.
    QTest::newRow("utc text") << "localDateTimeStringFromUtcString" << QVariant(QStringLiteral("2026-03-09T14:05:00"))
                              << "09.03.26 09:05";
    QTest::newRow("language name") << "languageName" << QVariant(QStringLiteral("de_DE")) << "Deutsch";
    // French writes its own name in lower case, so this row shows that the first letter is raised.
    QTest::newRow("language name, capitalised") << "languageName" << QVariant(QStringLiteral("fr_FR")) << "Français";
}

void TestLanguageManager::formatting()
{
    QFETCH(QString, method);
    QFETCH(QVariant, argument);
    QFETCH(QString, expected);
    const QString dir = catalogueDirectory({QStringLiteral("de_DE.qm=de")});
    LanguageManager manager(dir);
    // The expected texts follow the German format, so the language is set explicitly and not left
    // to the system locale.
    manager.setLanguage(QStringLiteral("de_DE"));
    // Through the meta-object system, as a user interface would call them.
    QString result;
    // The signature is built from the row: localDateString with a QDate gives
    // localDateString(QDate). The index is negative if no invokable method has that name and
    // argument type.
    const int index = manager.metaObject()->indexOfMethod(
        QMetaObject::normalizedSignature(qPrintable(method + QLatin1Char('(') + QString::fromLatin1(argument.typeName())
                                                    + QLatin1Char(')'))));
    QVERIFY2(index >= 0, qPrintable(method));
    // Holds just pointers to the type name and the value, so the variant has to live until the
    // call is over.
    QGenericArgument generic(argument.typeName(), argument.constData());
    // A direct call runs at once in this thread, so result is filled when invoke() returns.
    QVERIFY(manager.metaObject()->method(index).invoke(&manager, Qt::DirectConnection, Q_RETURN_ARG(QString, result),
                                                       generic));
    QCOMPARE(result, expected);
}

void TestLanguageManager::missingTranslationIsReported()
{
    CheckedTranslator translator;
    QVERIFY(translator.load(shippedCatalogue(QStringLiteral("de_DE"))));
    // Turns on the debug output of this category, without which the expected message could be
    // filtered out and the test would fail.
    QLoggingCategory::setFilterRules(QStringLiteral("zvxs.translator.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Missing translation for context tray icon source NOSUCHEVENT disambiguation "
                                     "note and count 3");
    // Asked directly, the translator answers a missing text with a null string. Through
    // QCoreApplication, as below, the source text comes back instead.
    QCOMPARE(translator.translate("tray icon", "NOSUCHEVENT", "note", 3), QString());
    QCoreApplication::installTranslator(&translator);
    QCOMPARE(QCoreApplication::translate("tray icon", "NOSUCHEVENT"), QStringLiteral("NOSUCHEVENT"));
    // The translator is a local object and the rule holds for the whole process, so both are
    // undone here.
    QCoreApplication::removeTranslator(&translator);
    QLoggingCategory::setFilterRules(QString());
}

int main(int argc, char **argv)
{
    // Decided before the application object below is made, because the probe creates its own and a
    // process may have just one. Without this branch the child would run the tests again and start
    // children itself.
    if (qEnvironmentVariableIsSet(kProbeVariable))
        return runProbe(argc, argv);
    QCoreApplication app(argc, argv);
    TestLanguageManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_languagemanager.moc"
