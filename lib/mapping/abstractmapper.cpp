/*
 * Lets mappers that need no read-back pass the map on.
 */
#include "abstractmapper.h"

AbstractMapper::AbstractMapper(QObject *parent)
    : QObject(parent)
{
}

QVariantMap AbstractMapper::mapTransactionRead(QVariantMap data)
{
    return data;
}
