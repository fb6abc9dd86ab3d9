#include "devicedatatemplateloader.h"

#include "devicedatahelper.h"
#include "devicedatakeys.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct TemplateCache
{
    QMutex mutex;
    QHash<QString, QVariantMap> entries;
};

// Built on first use so that callers from static initialisers find it ready.
TemplateCache &templateCache()
{
    static TemplateCache cache;
    return cache;
}

// Every node of every tree asks for defaults several times; the shared cache
// behind one mutex is asked once per thread and key, after that each thread
// answers from its own copy without building a key text or waiting.
struct LocalKey
{
    QString directory;
    QStringList typeNames;
    QString scope;
    bool chain = false;
    bool operator==(const LocalKey &other) const
    {
        return chain == other.chain && scope == other.scope && typeNames == other.typeNames
                && directory == other.directory;
    }
};

size_t qHash(const LocalKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.directory, key.typeNames, key.scope, key.chain);
}

QHash<LocalKey, QVariantMap> &localCache()
{
    thread_local QHash<LocalKey, QVariantMap> cache;
    return cache;
}

bool isMapVariant(const QVariant &v)
{
    const int id = v.typeId();
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

} // namespace

QVariantMap DeviceDataTemplateLoader::chainDefaults(const QString &directory, const QStringList &typeNames,
                                                    const QString &scope)
{
    LocalKey localKey{directory, typeNames, scope, true};
    const auto local = localCache().constFind(localKey);
    if (local != localCache().constEnd())
        return local.value();

    // Merged once per chain, not once per node.
    TemplateCache &cache = templateCache();
    const QString cacheKey = QStringLiteral("%1-%2-%3 chain").arg(directory, typeNames.join(QLatin1Char('/')), scope);
    {
        QMutexLocker locker(&cache.mutex);
        const auto cached = cache.entries.constFind(cacheKey);
        if (cached != cache.entries.constEnd()) {
            localCache().insert(std::move(localKey), cached.value());
            return cached.value();
        }
    }
    QVariantMap result;
    bool complete = true;
    for (const QString &typeName : typeNames) {
        bool found = false;
        const QVariantMap defaults = loadTemplate(directory, typeName, scope, &found);
        // Like a missing template, a chain with one is not kept; a template
        // without defaults in this scope is as good as any.
        complete = complete && found;
        result = DeviceDataHelper::mergeMaps(result, defaults);
    }
    if (complete) {
        QMutexLocker locker(&cache.mutex);
        cache.entries.insert(cacheKey, result);
        localCache().insert(std::move(localKey), result);
    }
    return result;
}

QVariantMap DeviceDataTemplateLoader::load(const QString &directory, const QString &typeName, const QString &scope)
{
    return loadTemplate(directory, typeName, scope, nullptr);
}

QVariantMap DeviceDataTemplateLoader::loadTemplate(const QString &directory, const QString &typeName,
                                                   const QString &scope, bool *found)
{
    if (found)
        *found = true;
    LocalKey localKey{directory, {typeName}, scope, false};
    const auto local = localCache().constFind(localKey);
    if (local != localCache().constEnd())
        return local.value();

    TemplateCache &cache = templateCache();
    QMutexLocker locker(&cache.mutex);

    const QString cacheKey = QStringLiteral("%1-%2-%3").arg(directory, typeName, scope);
    const auto cached = cache.entries.constFind(cacheKey);
    if (cached != cache.entries.constEnd()) {
        localCache().insert(std::move(localKey), cached.value());
        return cached.value();
    }

    QFile file(QStringLiteral("%1/%2.json").arg(directory, typeName));
    // A missing file is not cached: it may be asked for again.
    if (!file.open(QIODevice::ReadOnly)) {
        if (found)
            *found = false;
        return {};
    }
    const QByteArray bytes = file.readAll();
    file.close();

    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QVariantMap schema = document.object().toVariantMap();
    const QVariantMap result = objectDefaults(schema, scope);
    cache.entries.insert(cacheKey, result);
    localCache().insert(std::move(localKey), result);
    return result;
}

QVariantMap DeviceDataTemplateLoader::objectDefaults(const QVariant &schema, const QString &scope)
{
    if (!isMapVariant(schema))
        return {};
    const QVariantMap map = schema.toMap();
    if (!map.contains(DeviceDataKeys::Type) || map.value(DeviceDataKeys::Type).toString() != QLatin1String("object"))
        return {};
    if (!map.contains(DeviceDataKeys::Properties))
        return {};
    return propertyDefaults(map.value(DeviceDataKeys::Properties), scope);
}

QVariantMap DeviceDataTemplateLoader::propertyDefaults(const QVariant &properties, const QString &scope)
{
    if (!isMapVariant(properties))
        return {};
    const QVariant null = QVariant::fromValue(nullptr);
    const QVariantMap schemas = properties.toMap();

    QVariantMap result;
    for (auto it = schemas.constBegin(); it != schemas.constEnd(); ++it) {
        // One malformed key schema empties the whole level.
        if (!isMapVariant(it.value()))
            return {};
        const QVariantMap keySchema = it.value().toMap();

        if (!scope.isEmpty() && keySchema.contains(DeviceDataKeys::Scope)) {
            const QVariant scopes = keySchema.value(DeviceDataKeys::Scope);
            const int id = scopes.typeId();
            if (id == QMetaType::QVariantList || id == QMetaType::QStringList) {
                if (!scopes.toStringList().contains(scope))
                    continue;
            }
        }

        const QVariant defaultValue = keySchema.contains(DeviceDataKeys::Default)
                ? keySchema.value(DeviceDataKeys::Default)
                : null;

        QVariant value = null;
        if (keySchema.contains(DeviceDataKeys::Type)) {
            const QString type = keySchema.value(DeviceDataKeys::Type).toString();
            if (type == QLatin1String("string") || type == QLatin1String("integer")
                    || type == QLatin1String("variantlist") || type == QLatin1String("number")
                    || type == QLatin1String("boolean")) {
                value = defaultValue.isValid() ? defaultValue : null;
            } else if (type == QLatin1String("object")) {
                value = objectDefaults(keySchema, scope);
            }
        }
        result.insert(it.key(), value);
    }
    return result;
}
