#include "lumosoftmanager.h"

#include "lumosoftconnection.h"

LumoSoftManager::LumoSoftManager(QObject *parent)
    : QObject(parent)
{
    m_connections.append(new LocalLumoSoftConnection(QStringLiteral("zvxconnector"), this));
}

void LumoSoftManager::start()
{
    for (LumoSoftConnection *connection : std::as_const(m_connections))
        connection->startListening();
}
