#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>

class LanguageManagerPrivate;

// Loads the notifier's translation catalogues, chooses the language from the
// system locale (with fallbacks), installs it and formats dates and times for
// it. The first manager constructed in a process is the one the formatting
// methods and instance() refer to.
class LanguageManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString emptyString READ emptyString NOTIFY languageChanged)
    Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY languageChanged)
public:
    LanguageManager(const QString &translationDirectory, QObject *parent = nullptr);
    LanguageManager(const QStringList &translationDirectories, QObject *parent = nullptr);
    ~LanguageManager() override;

    // The first existing translation directory below the program's directory,
    // or the base itself (with a warning) when there is none.
    static QString locateTranslationDirectory(const QString &baseDirectory);
    // For texts whose context is not a class.
    static QString translate(const QString &context, const QString &sourceText, const QString &disambiguation,
                             int n = -1);
    static LanguageManager *instance();

    QString emptyString() const { return QString(); }
    QString currentLanguage() const;

    Q_INVOKABLE QString languageName(QString code);
    Q_INVOKABLE QString localDateTimeString(QDateTime dateTime);
    Q_INVOKABLE QString localDateString(QDate date);
    Q_INVOKABLE QString localDateStringFromIsoString(QString date);
    Q_INVOKABLE QString localDateTimeStringFromUtcString(QString date);
    Q_INVOKABLE QString localDateStringFromDateTime(QDateTime dateTime);
    Q_INVOKABLE QString localTimeStringFromDateTime(QDateTime dateTime);
    Q_INVOKABLE QString localTimeString(QTime time);

Q_SIGNALS:
    void languageChanged(QString code);
    void availableLanguagesChanged(QStringList languages);

public Q_SLOTS:
    void requestCurrentLanguage();
    void requestAvailableLanguages();
    void setCultures(QStringList cultures);
    void setLanguage(QString code);

private:
    void initialize(const QStringList &translationDirectories);

    LanguageManagerPrivate *d;
    friend class LanguageManagerPrivate;
};
