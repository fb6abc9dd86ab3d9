#include "devicedatatemplateloader.h"

#include "devicedatahelper.h"
#include "devicedatakeys.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <shared_mutex>

namespace {

struct CacheKey
{
    QString directory;
    QStringList typeNames;
    QString scope;
    bool chain = false;
    bool operator==(const CacheKey &other) const
    {
        return chain == other.chain && scope == other.scope && typeNames == other.typeNames
                && directory == other.directory;
    }
};

size_t qHash(const CacheKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.directory, key.typeNames, key.scope, key.chain);
}

// Every node of every tree asks for defaults several times, from the worker
// threads of all devices at once: lookups share the lock, only the first
// answer for a key takes it alone. Entries live as long as the process.
struct TemplateCache
{
    std::shared_mutex lock;
    QHash<CacheKey, QVariantMap> entries;

    bool find(const CacheKey &key, QVariantMap *result)
    {
        std::shared_lock<std::shared_mutex> reading(lock);
        const auto found = entries.constFind(key);
        if (found == entries.cend())
            return false;
        *result = found.value();
        return true;
    }

    void insert(CacheKey key, const QVariantMap &value)
    {
        std::unique_lock<std::shared_mutex> writing(lock);
        entries.insert(std::move(key), value);
    }
};

// Built on first use so that callers from static initialisers find it ready.
TemplateCache &templateCache()
{
    static TemplateCache cache;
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
    CacheKey key{directory, typeNames, scope, true};
    QVariantMap result;
    if (templateCache().find(key, &result))
        return result;

    // Merged once per chain, not once per node. Two threads may both merge
    // a new chain; they get the same map.
    bool complete = true;
    for (const QString &typeName : typeNames) {
        bool found = false;
        const QVariantMap defaults = loadTemplate(directory, typeName, scope, &found);
        // Like a missing template, a chain with one is not kept; a template
        // without defaults in this scope is as good as any.
        complete = complete && found;
        result = DeviceDataHelper::mergeMaps(result, defaults);
    }
    if (complete)
        templateCache().insert(std::move(key), result);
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
    CacheKey key{directory, {typeName}, scope, false};
    QVariantMap result;
    if (templateCache().find(key, &result))
        return result;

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
    result = objectDefaults(schema, scope);
    templateCache().insert(std::move(key), result);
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
