/*
 * Loads the translation catalogues found in a list of directories, installs those of one language
 * into the application and formats dates and times for that language. Construction does the
 * loading and picks a start language: the system's, else one with the same first two letters, else
 * en_GB. Catalogues stay loaded under their language code, so a later switch through setLanguage
 * only withdraws the installed set and installs another. The static formatting functions find the
 * language through the one registered manager and use the default locale when there is none.
 */
#include "languagemanager.h"
#include "languagemanager_p.h"

#include "checkedtranslator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

#include <cstdio>

Q_LOGGING_CATEGORY(lcZvxLanguageManager, "zvxs.languagemanager")

namespace {

LanguageManager *registeredManager = nullptr;

QLocale currentLocale()
{
    LanguageManager *manager = LanguageManager::instance();
    return manager ? QLocale(manager->currentLanguage()) : QLocale();
}

QDateTime localIfUtc(const QDateTime &dateTime)
{
    return dateTime.timeSpec() == Qt::UTC ? dateTime.toLocalTime() : dateTime;
}

} // namespace

LanguageManagerPrivate::LanguageManagerPrivate(LanguageManager *q)
    : QObject(q)
    , q(q)
{
}

LanguageManagerPrivate::~LanguageManagerPrivate()
{
    // The application keeps pointers to the installed catalogues, which are children of this
    // object and die with it, so they are withdrawn first.
    removeInstalledTranslators();
}

void LanguageManagerPrivate::removeInstalledTranslators()
{
    for (QTranslator *translator : std::as_const(installedTranslators))
        QCoreApplication::removeTranslator(translator);
    installedTranslators.clear();
}

void LanguageManagerPrivate::initializeTranslators(const QStringList &directories)
{
    QStringList loadedPaths;
    for (const QString &directory : directories) {
        QDir dir(directory);
        if (!dir.exists()) {
            // The directories are ordered: nothing after a missing one is looked at.
            qCWarning(lcZvxLanguageManager) << "The path" << directory << "doesn't exist.";
            return;
        }
        const QStringList entries = dir.entryList({QStringLiteral("*.qm")});
        for (const QString &entry : entries) {
            const QString code = QString(entry).remove(QStringLiteral(".qm"), Qt::CaseInsensitive);
            loadTranslator(code, QStringLiteral("%1/%2.qm").arg(directory, code), loadedPaths);
        }
    }
}

// Files one catalogue under its language code. loadedPaths holds absolute paths, so a directory
// listed twice gives no second copy, while a de_DE.qm from another directory is kept beside the
// first under the same code.
bool LanguageManagerPrivate::loadTranslator(const QString &code, const QString &file, QStringList &loadedPaths)
{
    const QString absolute = QFileInfo(file).absoluteFilePath();
    if (loadedPaths.contains(absolute))
        return true;
    auto *translator = new CheckedTranslator(this);
    if (!translator->load(absolute)) {
        qCWarning(lcZvxLanguageManager) << "Failed loading language from" << absolute;
        return false;
    }
    if (translator->isEmpty()) {
        qCWarning(lcZvxLanguageManager) << "Failed loading because language is empty from" << absolute;
        return false;
    }
    translators.insert(code, translator);
    qCInfo(lcZvxLanguageManager) << "Loaded language from" << code;
    loadedPaths.append(absolute);
    return true;
}

bool LanguageManagerPrivate::isLanguageAvailable(const QString &code) const
{
    return translators.contains(code);
}

QStringList LanguageManagerPrivate::availableLanguages() const
{
    return translators.uniqueKeys();
}

LanguageManager::LanguageManager(const QString &translationDirectory, QObject *parent)
    : QObject(parent)
    , d(new LanguageManagerPrivate(this))
{
    initialize({translationDirectory});
}

LanguageManager::LanguageManager(const QStringList &translationDirectories, QObject *parent)
    : QObject(parent)
    , d(new LanguageManagerPrivate(this))
{
    initialize(translationDirectories);
}

LanguageManager::~LanguageManager()
{
    // A further manager that was never registered must not unregister the first one when it goes.
    if (registeredManager == this)
        registeredManager = nullptr;
}

void LanguageManager::initialize(const QStringList &translationDirectories)
{
    // A further manager still loads its catalogues and sets a language, but instance() and the
    // formatting functions go on using the first.
    if (registeredManager) {
        std::fputs("Multiple LanguageManager are not supported.\n", stderr);
        std::fflush(stderr);
    } else {
        registeredManager = this;
    }
    d->initializeTranslators(translationDirectories);

    const QString system = QLocale::system().name();
    qCDebug(lcZvxLanguageManager) << "Load language from system:" << system;
    if (d->isLanguageAvailable(system)) {
        setLanguage(system);
        return;
    }
    qCWarning(lcZvxLanguageManager) << "System language not available, try alternatives";
    // With a system locale of de_AT and only de_DE loaded, the prefix "de" selects de_DE.
    const QString prefix = system.left(2);
    for (auto it = d->translators.cbegin(); it != d->translators.cend(); ++it) {
        if (it.key().startsWith(prefix)) {
            setLanguage(it.key());
            return;
        }
    }
    qCWarning(lcZvxLanguageManager) << "No fallbacks in same locale, use en_GB as default";
    setLanguage(QStringLiteral("en_GB"));
}

QString LanguageManager::locateTranslationDirectory(const QString &baseDirectory)
{
    static const char *const candidates[] = {"./i18n", "../install/i18n", "../../install/i18n", "../src/i18n"};
    for (const char *candidate : candidates) {
        const QString path = QStringLiteral("%1/%2").arg(baseDirectory, QLatin1String(candidate));
        if (QFileInfo::exists(path))
            return path;
    }
    qCWarning(lcZvxLanguageManager) << "The directory containing the translation files could not be located.";
    return baseDirectory;
}

QString LanguageManager::translate(const QString &context, const QString &sourceText, const QString &disambiguation,
                                   int n)
{
    // The named byte arrays keep the UTF-8 data alive while translate() reads it through the raw
    // pointers.
    const QByteArray contextUtf8 = context.toUtf8();
    const QByteArray sourceUtf8 = sourceText.toUtf8();
    const QByteArray disambiguationUtf8 = disambiguation.toUtf8();
    return QCoreApplication::translate(contextUtf8.constData(), sourceUtf8.constData(),
                                       disambiguationUtf8.constData(), n);
}

LanguageManager *LanguageManager::instance()
{
    return registeredManager;
}

QString LanguageManager::currentLanguage() const
{
    return d->currentLanguage;
}

void LanguageManager::requestCurrentLanguage()
{
    // The start language is set inside the constructor, before a receiver can connect, so this
    // sends the signal again on demand.
    Q_EMIT languageChanged(d->currentLanguage);
}

void LanguageManager::requestAvailableLanguages()
{
    Q_EMIT availableLanguagesChanged(d->availableLanguages());
}

void LanguageManager::setCultures(QStringList cultures)
{
    Q_UNUSED(cultures)
    Q_EMIT availableLanguagesChanged(d->availableLanguages());
}

void LanguageManager::setLanguage(QString code)
{
    if (!d->isLanguageAvailable(code)) {
        qCWarning(lcZvxLanguageManager) << "Language" << code << "is not available.";
        return;
    }
    d->removeInstalledTranslators();
    // values() lists the catalogue loaded last first.
    const QList<QTranslator *> catalogues = d->translators.values(code);
    // Qt asks the catalogue installed last first, so this order gives earlier directories
    // precedence. With de_DE.qm in directories A and B, B's is installed first and A's second: a
    // text is looked up in A, and in B only if A lacks it.
    for (QTranslator *translator : catalogues) {
        if (!QCoreApplication::installTranslator(translator)) {
            qCWarning(lcZvxLanguageManager) << "Failed to install new translator.";
            return;
        }
        d->installedTranslators.append(translator);
    }
    d->currentLanguage = code;
    qCDebug(lcZvxLanguageManager) << "Successfully set language to" << code;
    QLocale::setDefault(QLocale(code));
    // Sent last, so that receivers find the new catalogues, currentLanguage() and the default
    // locale already in place.
    Q_EMIT languageChanged(code);
}

QString LanguageManager::languageName(QString code)
{
    // Some languages write their own name in lower case: "français" becomes "Français".
    QString name = QLocale(code).nativeLanguageName();
    if (!name.isEmpty())
        name[0] = name.at(0).toUpper();
    return name;
}

// The midnight test looks at the time as given, before any conversion. At UTC-5, 5 March 00:00 UTC
// would otherwise turn into 4 March 19:00; here it gives the plain date 5 March.
QString LanguageManager::localDateTimeString(QDateTime dateTime)
{
    if (dateTime.isNull())
        return QString();
    // A date without a time of day stays on its own date.
    if (dateTime.time() == QTime(0, 0))
        return localDateString(dateTime.date());
    return currentLocale().toString(localIfUtc(dateTime), QLocale::ShortFormat);
}

QString LanguageManager::localDateString(QDate date)
{
    if (!date.isValid())
        return QString();
    return currentLocale().toString(date, QLocale::ShortFormat);
}

QString LanguageManager::localDateStringFromIsoString(QString date)
{
    return localDateString(QDate::fromString(date, Qt::ISODate));
}

QString LanguageManager::localDateTimeStringFromUtcString(QString date)
{
    QDateTime dateTime = QDateTime::fromString(date, Qt::ISODate);
    // Relabels the time as UTC without moving the clock: "10:00" in the text becomes 10:00 UTC and
    // is shown as 12:00 at UTC+2. Text that cannot be parsed stays null and gives an empty string.
    dateTime.setTimeSpec(Qt::UTC);
    return localDateTimeString(dateTime);
}

QString LanguageManager::localDateStringFromDateTime(QDateTime dateTime)
{
    // The conversion comes before the date is taken, as it can change the day: 5 March 23:30 UTC
    // is 6 March at UTC+1.
    return localDateString(localIfUtc(dateTime).date());
}

QString LanguageManager::localTimeStringFromDateTime(QDateTime dateTime)
{
    return localTimeString(localIfUtc(dateTime).time());
}

QString LanguageManager::localTimeString(QTime time)
{
    if (!time.isValid())
        return QString();
    return currentLocale().toString(time, QLocale::ShortFormat);
}
