#pragma once

#include <QLocalServer>
#include <QObject>
#include <QPointer>

class LocalServer;

class LocalServerPrivate : public QObject
{
    Q_OBJECT
public:
    LocalServerPrivate(const QString &name, LocalServer *q);

    QString name;
    QPointer<QLocalServer> server;
    // Why the last listen failed; empty and 0 after a successful one.
    QString errorString;
    int error = 0;
    LocalServer *q_ptr;

public Q_SLOTS:
    void acceptNewConnections();
};
