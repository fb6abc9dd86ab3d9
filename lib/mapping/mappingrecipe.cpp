/*
 * Binds one mapping table item to the behaviours that carry out its mapping steps and runs them on
 * request. The creator picks the behaviours once, from the item's type, the meta string and the
 * flags. From then on each map call hands the recipe's own Mapping and the data to the behaviour
 * of that step. All steps share this one Mapping, so a device property recorded by an early step
 * is at hand for the later ones.
 */
#include "mappingrecipe.h"

#include "parametermetamappingbehavior.h"
#include "propertymetainformation.h"

MappingRecipe::MappingRecipe(const Mapping &mapping, QObject *parent)
    : QObject(parent)
    , m_mapping(mapping)
{
}

void MappingRecipe::setMetaBehavior(ParameterMappingBehavior *behavior)
{
    m_meta = behavior;
}

void MappingRecipe::setValueBehavior(ParameterMappingBehavior *behavior)
{
    m_value = behavior;
}

void MappingRecipe::setTransactionBehavior(ParameterMappingBehavior *behavior)
{
    m_transaction = behavior;
}

void MappingRecipe::setReadBehavior(ParameterMappingBehavior *behavior)
{
    m_read = behavior;
}

void MappingRecipe::setResultBehavior(ParameterMappingBehavior *behavior)
{
    m_result = behavior;
}

QVariantMap MappingRecipe::apply(ParameterMappingBehavior *behavior, QVariantMap data)
{
    return behavior ? behavior->map(m_mapping, data) : data;
}

QVariantMap MappingRecipe::mapMeta(QVariantMap data)
{
    return apply(m_meta, std::move(data));
}

QVariantMap MappingRecipe::mapValue(QVariantMap data)
{
    return apply(m_value, std::move(data));
}

QVariantMap MappingRecipe::mapTransaction(QVariantMap data)
{
    return apply(m_transaction, std::move(data));
}

QVariantMap MappingRecipe::mapTransactionState(QVariantMap data)
{
    return apply(m_result, std::move(data));
}

QVariantMap MappingRecipe::mapTransactionRead(QVariantMap data)
{
    return apply(m_read, std::move(data));
}

MappingRecipeCreator::MappingRecipeCreator(QObject *parent)
    : QObject(parent)
{
}

MappingRecipe *MappingRecipeCreator::create(Mapping mapping, QString meta)
{
    auto *recipe = new MappingRecipe(mapping);

    QString type = mapping.type();
    // The meta string matters only for items without a type of their own; a type given in the
    // table wins over what the device reports.
    if (!mapping.hasType())
        type = PropertyMetaInformation(meta).isNumber() ? QStringLiteral("Number") : QStringLiteral("Value");

    // A type that matches none of the names below, such as a misspelled one, is treated as a plain
    // value.
    if (type == QLatin1String("Option"))
        recipe->setMetaBehavior(new OptionParameterMetaMappingBehavior(recipe));
    else if (type == QLatin1String("Number"))
        recipe->setMetaBehavior(new NumberParameterMetaMappingBehavior(recipe));
    else if (type == QLatin1String("GroupToggle"))
        recipe->setMetaBehavior(new GroupToggleParameterMetaMappingBehavior(recipe));
    else
        recipe->setMetaBehavior(new ValueParameterMetaMappingBehavior(recipe));

    const QStringList flags = mapping.behaviours();
    // DontMapValue is tested first, so it wins when an item carries SerialNumber as well.
    if (flags.contains(QLatin1String("DontMapValue")))
        ; // the item's value is written elsewhere
    else if (flags.contains(QLatin1String("SerialNumber")))
        recipe->setValueBehavior(new SerialNumberValueMappingBehavior(recipe));
    else
        recipe->setValueBehavior(new DefaultValueMappingBehavior(recipe));

    // The flag drops both the write and the reporting of its result, while the read-back step
    // stays in place.
    if (!flags.contains(QLatin1String("DontMapTransactions"))) {
        recipe->setTransactionBehavior(new DefaultTransactionBehavior(recipe));
        recipe->setResultBehavior(new DefaultTransactionResultBehavior(recipe));
    }
    recipe->setReadBehavior(new DefaultTransactionReadBehavior(recipe));
    return recipe;
}
