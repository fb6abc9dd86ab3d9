#pragma once

#include <QString>
#include <QVariantMap>

// A GraphQL document with its variables (query, mutation or subscription).
struct GraphQLQuery
{
    QString query;
    QVariantMap variables;
};
