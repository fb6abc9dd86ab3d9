#pragma once

#include "mapperqueue.h"

#include <QList>
#include <QPointer>

class MapperQueuePrivate : public QObject
{
    Q_OBJECT

public:
    explicit MapperQueuePrivate(MapperQueue *q);

    using Operation = QVariantMap (AbstractMapper::*)(QVariantMap);
    QVariantMap forward(Operation operation, QVariantMap data) const;
    QVariantMap backward(Operation operation, QVariantMap data) const;

    // Guarded: a mapper deleted elsewhere drops out instead of dangling.
    QList<QPointer<AbstractMapper>> mappers;
    MapperQueue *q;
};
