/*
 * Declares what LanguageManager keeps behind its d pointer: the translators, those installed, the
 * current language and the helpers that load and remove them.
 */
#pragma once

#include <QMultiMap>
#include <QObject>
#include <QStringList>

class LanguageManager;
class QTranslator;

class LanguageManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit LanguageManagerPrivate(LanguageManager *q);
    ~LanguageManagerPrivate() override;

    void initializeTranslators(const QStringList &directories);
    bool loadTranslator(const QString &code, const QString &file, QStringList &loadedPaths);
    bool isLanguageAvailable(const QString &code) const;
    QStringList availableLanguages() const;
    void removeInstalledTranslators();

    /* A key may hold several translators, so a lookup by key can yield more than one. */
    QMultiMap<QString, QTranslator *> translators;
    QList<QTranslator *> installedTranslators;
    QString currentLanguage;
    LanguageManager *q;
};
