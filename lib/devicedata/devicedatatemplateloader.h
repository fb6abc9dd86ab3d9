#pragma once

#include <QStringList>
#include <QVariantMap>

// Turns the JSON item templates into maps of default values for one scope.
// Parsed templates and merged chains are cached for the life of the process
// behind a shared lock, so every thread may call in.
class DeviceDataTemplateLoader
{
public:
    static QVariantMap chainDefaults(const QString &directory, const QStringList &typeNames,
                                     const QString &scope);
    static QVariantMap load(const QString &directory, const QString &typeName, const QString &scope);
    static QVariantMap objectDefaults(const QVariant &schema, const QString &scope);
    static QVariantMap propertyDefaults(const QVariant &properties, const QString &scope);

private:
    // load(), telling in *found whether the template exists at all.
    static QVariantMap loadTemplate(const QString &directory, const QString &typeName, const QString &scope,
                                    bool *found);
};
