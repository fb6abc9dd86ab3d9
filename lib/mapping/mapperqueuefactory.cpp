/*
 * Builds a mapper queue step by step: addMapper() looks the type up in a table of creators and
 * appends the new mapper to the current queue. A queue under construction exists at all times,
 * since takeMapperQueue() and reset() both put an empty one in place.
 */
#include "mapperqueuefactory.h"

#include "alarmmapper.h"
#include "mapperqueue.h"
#include "parameterconfigmapper.h"

#include <functional>
#include <map>
#include <memory>

namespace {

const int mapperTypeMetaType = qRegisterMetaType<MapperQueueFactory::MapperType>("MapperQueueFactory::MapperType");

using Creator = std::function<AbstractMapper *(QObject *parent)>;

const std::map<MapperQueueFactory::MapperType, Creator> &creators()
{
    static const std::map<MapperQueueFactory::MapperType, Creator> table{
        {MapperQueueFactory::AlarmMapperType, [](QObject *parent) { return new AlarmMapper(parent); }},
        {MapperQueueFactory::ParameterConfigMapperType,
         [](QObject *parent) { return new ParameterConfigMapper(parent); }},
        {MapperQueueFactory::MapperQueueType, [](QObject *parent) { return new MapperQueue(parent); }},
    };
    return table;
}

} // namespace

class MapperQueueFactoryPrivate : public QObject
{
public:
    explicit MapperQueueFactoryPrivate(MapperQueueFactory *q)
        : QObject(q)
        , q(q)
    {
    }

    // Has no QObject parent, because the unique_ptr is its owner; a parent would delete it a
    // second time.
    std::unique_ptr<MapperQueue> queue = std::make_unique<MapperQueue>();
    MapperQueueFactory *q;
};

MapperQueueFactory::MapperQueueFactory(QObject *parent)
    : QObject(parent)
    , d(new MapperQueueFactoryPrivate(this))
{
    Q_UNUSED(mapperTypeMetaType);
}

MapperQueueFactory::~MapperQueueFactory() = default;

MapperQueue *MapperQueueFactory::takeMapperQueue()
{
    MapperQueue *queue = d->queue.release();
    d->queue = std::make_unique<MapperQueue>();
    return queue;
}

void MapperQueueFactory::addMapper(MapperQueueFactory::MapperType type)
{
    const auto &table = creators();
    const auto it = table.find(type);
    if (it == table.cend())
        return;
    // The queue becomes the mapper's parent, so the mappers go with it when it is taken and die
    // with it.
    d->queue->append(it->second(d->queue.get()));
}

void MapperQueueFactory::reset()
{
    // Destroys the unfinished queue together with the mappers added so far.
    d->queue = std::make_unique<MapperQueue>();
}
