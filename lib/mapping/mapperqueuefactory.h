#pragma once

#include <QObject>

class MapperQueue;
class MapperQueueFactoryPrivate;

// Assembles a mapper queue from mapper types. The factory owns the queue under
// construction until takeMapperQueue() hands it out.
class MapperQueueFactory : public QObject
{
    Q_OBJECT

public:
    // Fixed underlying type: an unknown value is refused, never undefined.
    enum MapperType : int {
        AlarmMapperType = 0,
        ParameterConfigMapperType = 1,
        MapperQueueType = 2,
    };
    Q_ENUM(MapperType)

    explicit MapperQueueFactory(QObject *parent = nullptr);
    ~MapperQueueFactory() override;

    // The caller owns the queue, which has no parent; the factory starts anew.
    MapperQueue *takeMapperQueue();

public slots:
    // A type without mapper is ignored.
    void addMapper(MapperQueueFactory::MapperType type);
    void reset();

private:
    MapperQueueFactoryPrivate *d;
};

Q_DECLARE_METATYPE(MapperQueueFactory::MapperType)
