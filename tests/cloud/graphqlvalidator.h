#pragma once

#include "testprocess.h"

#include <QProcess>
#include <QStringList>
#include <QVariantMap>

// graphql-js (npm "graphql" 16) as a child process: validates a document and
// its variables against tests/cloud/schema.graphql.
class GraphQLValidator
{
public:
    GraphQLValidator();
    ~GraphQLValidator();

    static bool available();
    // One for the whole test program on the application's thread: node's
    // start takes seconds on a busy machine, and a simulator is made for
    // every row. Null on another thread (a process is used where it was
    // made). Ends with the application.
    static GraphQLValidator *shared();
    // The schema's complaints; empty for a valid request. A validator that
    // cannot run answers with one complaint saying so.
    QStringList validate(const QString &query, const QVariantMap &variables);

private:
    bool ensureRunning();
    TestProcess m_process;
};
