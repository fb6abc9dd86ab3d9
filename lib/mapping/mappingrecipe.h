#pragma once

#include "mapping.h"

#include <QObject>
#include <QVariantMap>

class ParameterMappingBehavior;

// One table item with its behaviours, one per mapping step; a step without
// behaviour passes its data through. The behaviours are children of the recipe.
class MappingRecipe : public QObject
{
    Q_OBJECT

public:
    explicit MappingRecipe(const Mapping &mapping, QObject *parent = nullptr);

    const Mapping &mapping() const { return m_mapping; }

    void setMetaBehavior(ParameterMappingBehavior *behavior);
    void setValueBehavior(ParameterMappingBehavior *behavior);
    void setTransactionBehavior(ParameterMappingBehavior *behavior);
    void setReadBehavior(ParameterMappingBehavior *behavior);
    void setResultBehavior(ParameterMappingBehavior *behavior);

    ParameterMappingBehavior *metaBehavior() const { return m_meta; }
    ParameterMappingBehavior *valueBehavior() const { return m_value; }
    ParameterMappingBehavior *transactionBehavior() const { return m_transaction; }
    ParameterMappingBehavior *readBehavior() const { return m_read; }
    ParameterMappingBehavior *resultBehavior() const { return m_result; }

public slots:
    virtual QVariantMap mapMeta(QVariantMap data);
    virtual QVariantMap mapValue(QVariantMap data);
    virtual QVariantMap mapTransaction(QVariantMap data);
    virtual QVariantMap mapTransactionState(QVariantMap data);
    virtual QVariantMap mapTransactionRead(QVariantMap data);

private:
    QVariantMap apply(ParameterMappingBehavior *behavior, QVariantMap data);

    ParameterMappingBehavior *m_meta = nullptr;
    ParameterMappingBehavior *m_value = nullptr;
    ParameterMappingBehavior *m_transaction = nullptr;
    ParameterMappingBehavior *m_read = nullptr;
    ParameterMappingBehavior *m_result = nullptr;
    // The behaviours record the resolved device property here.
    Mapping m_mapping;
};

// Chooses a recipe's behaviours from the item's type, the property's meta
// string and the item's behaviour flags.
class MappingRecipeCreator : public QObject
{
    Q_OBJECT

public:
    explicit MappingRecipeCreator(QObject *parent = nullptr);

    // The caller owns the recipe.
    MappingRecipe *create(Mapping mapping, QString meta);
};
