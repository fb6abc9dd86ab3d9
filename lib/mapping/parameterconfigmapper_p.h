/*
 * Keeps the mapper's recipes and runs one step over all of them, the step being chosen by a
 * pointer to a MappingRecipe member function.
 */
#pragma once

#include "parameterconfigmapper.h"

#include <QList>

class ParameterConfigMapperPrivate : public QObject
{
    Q_OBJECT

public:
    explicit ParameterConfigMapperPrivate(ParameterConfigMapper *q);
    ~ParameterConfigMapperPrivate() override;

    void clearRecipes();

    using Operation = QVariantMap (MappingRecipe::*)(QVariantMap);
    QVariantMap runRecipes(Operation operation, QVariantMap data) const;

    // Owned, in creation order.
    QList<MappingRecipe *> recipes;
    ParameterConfigMapper *q;
};
