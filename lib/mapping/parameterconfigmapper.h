#pragma once

#include "abstractmapper.h"

class MappingRecipe;
class ParameterConfigMapperPrivate;

// Maps a device's raw properties onto its parameters through the built-in
// mapping table. mapMeta() chooses the table items for the device and builds
// one recipe per item; the other operations run the recipes in turn.
class ParameterConfigMapper : public AbstractMapper
{
    Q_OBJECT

public:
    explicit ParameterConfigMapper(QObject *parent = nullptr);
    ~ParameterConfigMapper() override;

    QList<const MappingRecipe *> recipes() const;

public slots:
    // Replaces the recipes by those for this property list.
    QVariantMap mapMeta(QVariantMap data) override;
    QVariantMap mapValue(QVariantMap data) override;
    QVariantMap mapTransaction(QVariantMap data) override;
    QVariantMap mapTransactionState(QVariantMap data) override;
    QVariantMap mapTransactionRead(QVariantMap data) override;

private:
    ParameterConfigMapperPrivate *d;
};
