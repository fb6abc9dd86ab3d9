/*
 * Turns the mapping table into one recipe per matching item and pushes the device data through
 * these recipes. mapMeta() has to come first: it builds the list that the other operations run,
 * and before it they return their data unchanged. The recipes live in the private object, which
 * creates none itself but deletes them.
 */
#include "parameterconfigmapper.h"
#include "parameterconfigmapper_p.h"

#include "mappinghelper.h"
#include "mappingrecipe.h"
#include "parametermappingbehavior.h"
#include "parametermappingsloader.h"

ParameterConfigMapperPrivate::ParameterConfigMapperPrivate(ParameterConfigMapper *q)
    : QObject(q)
    , q(q)
{
}

ParameterConfigMapperPrivate::~ParameterConfigMapperPrivate()
{
    // The recipes are created without a QObject parent, so nothing else would delete them.
    clearRecipes();
}

void ParameterConfigMapperPrivate::clearRecipes()
{
    // Pointers handed out earlier by recipes() dangle after this call.
    qDeleteAll(recipes);
    recipes.clear();
}

QVariantMap ParameterConfigMapperPrivate::runRecipes(Operation operation, QVariantMap data) const
{
    // Each recipe gets the output of the one before it, so a later recipe sees what the earlier
    // ones inserted.
    for (MappingRecipe *recipe : recipes)
        data = (recipe->*operation)(std::move(data));
    return data;
}

ParameterConfigMapper::ParameterConfigMapper(QObject *parent)
    : AbstractMapper(parent)
    , d(new ParameterConfigMapperPrivate(this))
{
}

// The private object is a QObject child of the mapper and goes with it, so d needs no delete here.
ParameterConfigMapper::~ParameterConfigMapper() = default;

QList<const MappingRecipe *> ParameterConfigMapper::recipes() const
{
    return {d->recipes.cbegin(), d->recipes.cend()};
}

QVariantMap ParameterConfigMapper::mapMeta(QVariantMap data)
{
    const QStringList propertyNames = ParameterMappingBehavior::propertyNames(data);
    const QList<Mapping> items = ParameterMappingsLoader().load(data);

    // Each meta mapping describes the device anew: keeping the recipes of
    // earlier calls would apply every item once more per call.
    d->clearRecipes();
    MappingRecipeCreator creator;
    for (const Mapping &item : items) {
        const QString property = item.resolveProperty(propertyNames);
        const QString propertyMeta =
            property.isEmpty()
            ? QString()
            : MappingHelper::subTree(data, ParameterMappingBehavior::propertyMetaPath(property))
                  .value(QStringLiteral("meta"))
                  .toString();
        // A fixed meta string from the table wins over the property's own, even when the device
        // reports none of the candidates.
        const QString meta = item.overrideValue(QStringLiteral("meta"), propertyMeta).toString();
        d->recipes.append(creator.create(item, meta));
    }
    return d->runRecipes(&MappingRecipe::mapMeta, std::move(data));
}

QVariantMap ParameterConfigMapper::mapValue(QVariantMap data)
{
    return d->runRecipes(&MappingRecipe::mapValue, std::move(data));
}

QVariantMap ParameterConfigMapper::mapTransaction(QVariantMap data)
{
    return d->runRecipes(&MappingRecipe::mapTransaction, std::move(data));
}

QVariantMap ParameterConfigMapper::mapTransactionState(QVariantMap data)
{
    return d->runRecipes(&MappingRecipe::mapTransactionState, std::move(data));
}

QVariantMap ParameterConfigMapper::mapTransactionRead(QVariantMap data)
{
    return d->runRecipes(&MappingRecipe::mapTransactionRead, std::move(data));
}
