/*
 * Runs one map through a list of mappers, each getting the result of the one before. The public
 * operations differ only in the member function they hand over and in direction: mapTransaction()
 * runs backward, the others forward. As a queue is itself a mapper, queues can be nested.
 */
#include "mapperqueue.h"
#include "mapperqueue_p.h"

MapperQueuePrivate::MapperQueuePrivate(MapperQueue *q)
    : QObject(q)
    , q(q)
{
}

QVariantMap MapperQueuePrivate::forward(Operation operation, QVariantMap data) const
{
    for (const auto &mapper : mappers) {
        // The call through the member pointer is still virtual, so it reaches the mapper's own
        // override.
        if (mapper)
            data = (mapper.data()->*operation)(std::move(data));
    }
    return data;
}

// Undoes the steps in reverse: what the last mapper built on the output of earlier ones must be
// taken apart first.
QVariantMap MapperQueuePrivate::backward(Operation operation, QVariantMap data) const
{
    for (auto it = mappers.crbegin(); it != mappers.crend(); ++it) {
        if (*it)
            data = (it->data()->*operation)(std::move(data));
    }
    return data;
}

MapperQueue::MapperQueue(QObject *parent)
    : AbstractMapper(parent)
    , d(new MapperQueuePrivate(this))
{
}

MapperQueue::~MapperQueue() = default;

QVariantMap MapperQueue::mapMeta(QVariantMap data)
{
    return d->forward(&AbstractMapper::mapMeta, std::move(data));
}

QVariantMap MapperQueue::mapValue(QVariantMap data)
{
    return d->forward(&AbstractMapper::mapValue, std::move(data));
}

QVariantMap MapperQueue::mapTransaction(QVariantMap data)
{
    return d->backward(&AbstractMapper::mapTransaction, std::move(data));
}

QVariantMap MapperQueue::mapTransactionState(QVariantMap data)
{
    return d->forward(&AbstractMapper::mapTransactionState, std::move(data));
}

QVariantMap MapperQueue::mapTransactionRead(QVariantMap data)
{
    return d->forward(&AbstractMapper::mapTransactionRead, std::move(data));
}

void MapperQueue::append(AbstractMapper *mapper)
{
    if (mapper)
        d->mappers.append(mapper);
}
